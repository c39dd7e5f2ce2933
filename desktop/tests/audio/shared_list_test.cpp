// The snapshot's shared lists: copies share, writes make new lists.
#include "audio/audio_engine.h"
#include "audio/shared_list.h"

#include <gtest/gtest.h>

using larkhome::LyricLine;
using larkhome::audio::AudioSnapshot;
using larkhome::audio::SharedList;

TEST(SharedList, CopiesShareTheItemsAndWritesLeaveCopiesAlone) {
    SharedList<int> a = std::vector<int>{1, 2, 3};
    // b is the witness: it keeps the first list while a is changed in three ways below.
    const SharedList<int> b = a;
    EXPECT_TRUE(a.same_list(b));
    // Equal addresses prove that one vector is shared, which equal contents could not.
    EXPECT_EQ(&a.items(), &b.items());
    a.push_back(4);
    EXPECT_FALSE(a.same_list(b));
    EXPECT_EQ(b, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(a, (std::vector<int>{1, 2, 3, 4}));
    a = {7};
    EXPECT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], 7);
    // Clearing also counts as a write and must not empty a list that b still reads.
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.size(), 3u);
}

TEST(SharedList, EqualByValueEvenWhenNotShared) {
    const SharedList<int> a = std::vector<int>{1, 2};
    const SharedList<int> b = std::vector<int>{1, 2};
    EXPECT_FALSE(a.same_list(b));
    EXPECT_EQ(a, b);
    // A default-made list and one built from an empty vector must compare equal, however each is
    // held inside.
    EXPECT_EQ(SharedList<int>(), SharedList<int>(std::vector<int>{}));
    int sum = 0;
    for (int v : a) sum += v;
    EXPECT_EQ(sum, 3);
}

TEST(SharedList, ASnapshotCopyNeverCopiesTheQueueOrTheLyrics) {
    AudioSnapshot s;
    // same_list below would fail if copying the snapshot duplicated these 5000 items, even with
    // equal contents.
    s.queue = std::vector<larkhome::ResourceItem>(5000);
    s.lyrics = {LyricLine{"a", 0.0}, LyricLine{"b", 1.0}};
    const AudioSnapshot copy = s;
    EXPECT_TRUE(copy.queue.same_list(s.queue));
    EXPECT_TRUE(copy.lyrics.same_list(s.lyrics));
    const std::vector<LyricLine>& lines = copy.lyrics;  // reads as the plain list
    EXPECT_EQ(lines.size(), 2u);
}
