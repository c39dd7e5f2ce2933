// Hostile clients against the real relay: what they cost it in memory and
// whether ordinary clients are still served beside them. Phases:
//   bodies  - 40 anonymous clients each pushing an unfinished 8 MiB body
//   pages   - 10 signed-in clients asking for a ~50 MB catalogue page and never reading
//   tunnel1 - 1 desktop sending a ~60 MiB catalogue message
//   tunnel4 - 4 desktops sending one each at once
//   small   - 1 desktop sending a ~60 MiB message of 100,000 small records (not in the default run: slow)
//   heads   - 3,000 connections from 100 addresses each holding half a request head,
//             then a fresh client's /api/health round trip
//   readers - 300 signed-in phones opening a relayed 20 MB download and never reading it
//   syncs   - 4 desktops each sending a ~63 MiB catalogue message at once
//   uploads - 3,000 relayed uploads from 100 addresses, each stopping after 20 KiB of its file
//   held    - one account's desktop announces a 64 MiB message and sends 55 bytes of it; another
//             account's desktop then reports a 2 MB catalogue and pings (how long until filed, answered)
//   partial - 3 accounts x 250 desktops each sending 999,000 bytes of a 1,000,000-byte message
//             and stopping
// In the last three an honest household (its own account and desktop) downloads an 8 MiB
// file through the relay again and again meanwhile, every byte compared.
// Prints the relay's RSS before / peak / 10 s after each phase.
//
//   hostile_memory_bench [server_binary] [phases=bodies,pages,tunnel1,tunnel4,heads,readers,syncs,uploads,held,partial]
#include "relay_harness.h"

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>

using namespace larkhome;
using namespace larkhome::relay_harness;
namespace fs = std::filesystem;

namespace {

long RssKiB(pid_t pid) { return ProcStatusKiB(pid, "VmRSS"); }

// Samples the relay's RSS every 10 ms; Peak() is the largest since Reset().
class Sampler {
public:
    explicit Sampler(pid_t pid)
        : pid_(pid), thread_([this] {
              while (!stop_) {
                  const long now = RssKiB(pid_);
                  long seen = peak_.load();
                  while (now > seen && !peak_.compare_exchange_weak(seen, now)) {}
                  std::this_thread::sleep_for(10ms);
              }
          }) {}
    ~Sampler() {
        stop_ = true;
        thread_.join();
    }
    void Reset() { peak_ = RssKiB(pid_); }
    long Peak() const { return peak_; }

private:
    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_;
};

int Connect(std::uint16_t port, const std::string& from, int rcvbuf = 0) {
    return ConnectFrom(port, from, 2s, rcvbuf);
}

// Sends as much as the relay takes within the send time-out.
std::size_t SendSome(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

std::string Address(int i) { return "127.0.0." + std::to_string(10 + i % 200); }

void Report(const char* phase, long before, long peak, long after, const std::string& extra = "") {
    std::printf("%-7s RSS before %7.1f MiB  peak %7.1f MiB  after %7.1f MiB  %s\n", phase, before / 1024.0,
                peak / 1024.0, after / 1024.0, extra.c_str());
    std::fflush(stdout);
}

// The relay's RSS once the hostile clients have been gone for 10 s.
long RssAfterQuiet(RelayProcess& relay) {
    std::this_thread::sleep_for(10s);
    return RssKiB(relay.pid());
}

// The catalogue id of the account's one file; "" when it does not show up in time.
std::string OnlyResourceId(std::uint16_t port, const std::string& token) {
    std::string id;
    WaitFor(
        [&] {
            auto j = Http(port, "GET", "/api/v1/resources?page_size=1", Bearer(token)).json();
            if (!j.is_object() || !j["items"].is_array() || j["items"].empty()) return false;
            id = j["items"][0]["id"].get<std::string>();
            return true;
        },
        30s);
    return id;
}

// An account with its own scripted desktop sharing one file of `bytes`.
struct Household {
    std::string token;
    std::unique_ptr<ScriptedDesktop> desktop;
    std::string id;
    std::string bytes;

    Household(RelayProcess& relay, const fs::path& dir, const std::string& name, std::size_t size) {
        token = RegisterAndLogin(relay.port(), name);
        ScriptedDesktop::Options options;
        options.device_id = name + "-desk";
        options.upload_dir = dir;
        desktop = std::make_unique<ScriptedDesktop>(relay.port(), token, options);
        if (desktop->Connect() != 101) throw std::runtime_error(name + ": tunnel refused");
        bytes = PatternBytes(size, 11);
        const fs::path file = dir / (name + ".bin");
        WriteFile(file, bytes);
        ResourceItem item;
        item.id = "res_" + name;
        item.device_id = options.device_id;
        item.name = name + ".bin";
        item.folder = "files";
        item.type = "file";
        item.path = file.string();
        item.size = static_cast<std::int64_t>(size);
        item.mime_type = "application/octet-stream";
        desktop->SyncCatalogue({item});
        id = OnlyResourceId(relay.port(), token);
        if (id.empty()) throw std::runtime_error(name + ": catalogue not filed");
    }
};

// Connections one hostile account opens at most: the relay admits 256 per account
// (MAX_CONNECTIONS_PER_ACCOUNT), its desktop's tunnel among them. A crowd of more is spread over
// enough accounts that every connection is admitted and costs the relay what it would.
constexpr int kConnectionsPerAccount = 200;

// Enough households named `name`0, `name`1, ... (each sharing one file of `size`) for `connections`.
std::vector<std::unique_ptr<Household>> Crowd(RelayProcess& relay, const fs::path& dir,
                                              const std::string& name, int connections, std::size_t size) {
    std::vector<std::unique_ptr<Household>> crowd;
    for (int i = 0; i * kConnectionsPerAccount < connections; ++i)
        crowd.push_back(std::make_unique<Household>(relay, dir, name + std::to_string(i), size));
    return crowd;
}

// The honest household's phone: downloads its file again and again until stopped.
class HonestDownloads {
public:
    HonestDownloads(std::uint16_t port, Household& home)
        : thread_([this, port, &home] {
              while (!stop_) {
                  auto r =
                      Http(port, "GET", "/api/v1/resources/" + home.id + "/download", Bearer(home.token));
                  ++tried_;
                  if (r.status == 200 && r.complete && r.body == home.bytes) ++exact_;
              }
          }) {}
    ~HonestDownloads() { Stop(); }
    std::string Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return "honest downloads beside them: " + std::to_string(exact_) + " of " + std::to_string(tried_) +
               " byte-exact";
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> tried_{0};
    std::atomic<int> exact_{0};
    std::thread thread_;
};

// Health round trip from a fresh address; milliseconds, or -1 when it failed within 10 s.
long HealthMillis(std::uint16_t port, const std::string& from) {
    const auto t0 = std::chrono::steady_clock::now();
    int fd = ConnectFrom(port, from, 10s);
    if (fd < 0) return -1;
    SendSome(fd, "GET /api/health HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    if (n < 12 || std::string_view(buf, 12) != "HTTP/1.1 200") return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
        .count();
}

void Bodies(RelayProcess& relay, Sampler& sampler) {
    const long before = RssKiB(relay.pid());
    sampler.Reset();
    const std::string body(8 * 1024 * 1024 - 1, 'x');
    std::vector<int> fds(40, -1);
    std::vector<std::thread> threads;
    std::atomic<std::size_t> accepted{0};
    for (int i = 0; i < 40; ++i) {
        threads.emplace_back([&, i] {
            fds[i] = Connect(relay.port(), Address(i));
            if (fds[i] < 0) return;
            const char* route = i % 2 ? "POST /api/v1/auth/register" : "DELETE /api/v1/auth/account";
            const std::string head = std::string(route) +
                                     " HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\n"
                                     "Content-Length: 8388608\r\n\r\n";
            accepted += SendSome(fds[i], head + body);
        });
    }
    for (auto& t : threads) t.join();
    std::this_thread::sleep_for(1s);
    const long peak = sampler.Peak();
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    Report("bodies", before, peak, RssAfterQuiet(relay),
           "relay took " + std::to_string(accepted / (1024 * 1024)) + " MiB of 320 MiB sent");
}

void Pages(RelayProcess& relay, Sampler& sampler, const std::string& token) {
    ScriptedDesktop::Options options;
    options.device_id = "page-desk";
    ScriptedDesktop desktop(relay.port(), token, options);
    if (desktop.Connect() != 101) return;
    desktop.SyncCatalogue(BigCatalogue("page-desk", 500, 50 * 1000 * 1000));
    WaitFor(
        [&] {
            auto r = Http(relay.port(), "GET", "/api/v1/resources?page_size=1", Bearer(token));
            return r.json().is_object() && r.json().value("total", 0) >= 500;
        },
        120s);
    std::this_thread::sleep_for(2s);  // the sync's own memory settles
    const long before = RssKiB(relay.pid());
    sampler.Reset();
    std::vector<int> fds;
    for (int i = 0; i < 10; ++i) {
        int fd = Connect(relay.port(), Address(i), 4096);
        SendSome(fd, "GET /api/v1/resources?page_size=500 HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer " +
                         token + "\r\n\r\n");
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(8s);
    const long peak = sampler.Peak();
    const long served = HealthMillis(relay.port(), "127.0.0.1");
    for (int fd : fds) ::close(fd);
    Report("pages", before, peak, RssAfterQuiet(relay),
           "health beside them: " + std::to_string(served) + " ms");
}

void Tunnel(RelayProcess& relay, Sampler& sampler, const std::string& token, int count, int records,
            const char* phase, std::size_t message_bytes = 60'000'000, Household* honest = nullptr) {
    std::vector<std::unique_ptr<ScriptedDesktop>> desktops;
    std::vector<std::vector<ResourceItem>> catalogues;
    for (int i = 0; i < count; ++i) {
        ScriptedDesktop::Options options;
        options.device_id = std::string(phase) + "-" + std::to_string(i);
        desktops.push_back(std::make_unique<ScriptedDesktop>(relay.port(), token, options));
        if (desktops.back()->Connect() != 101) return;
        // The records' other keys take about 250 bytes each; the message stays under the 64 MiB limit.
        const std::size_t paths = message_bytes - static_cast<std::size_t>(records) * 250;
        catalogues.push_back(BigCatalogue(options.device_id, static_cast<std::size_t>(records), paths));
    }
    const long before = RssKiB(relay.pid());
    sampler.Reset();
    auto total = [&] {
        auto r = Http(relay.port(), "GET", "/api/v1/resources?page_size=1", Bearer(token));
        return r.json().is_object() ? r.json().value("total", 0) : 0;
    };
    const int had = total();
    std::optional<HonestDownloads> downloads;
    if (honest) downloads.emplace(relay.port(), *honest);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) desktops[i]->SyncCatalogue(catalogues[i]);
    WaitFor([&] { return total() >= had + records * count; }, 600s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long peak = sampler.Peak();
    const std::string honest_line = downloads ? "; " + downloads->Stop() : std::string();
    desktops.clear();
    Report(phase, before, peak, RssAfterQuiet(relay),
           std::to_string(count) + " x " + std::to_string(message_bytes / 1'000'000) +
               " MB catalogue message(s) of " + std::to_string(records) + " records, filed in " +
               std::to_string(took).substr(0, 4) + " s" + honest_line);
}

void Heads(RelayProcess& relay, Sampler& sampler) {
    const long before = RssKiB(relay.pid());
    sampler.Reset();
    std::vector<int> fds;
    int refused = 0;
    for (int i = 0; i < 3000; ++i) {
        int fd = Connect(relay.port(), Address(i % 100));
        if (fd < 0) {
            ++refused;
            continue;
        }
        SendSome(fd, "GET /api/health HTTP/1.1\r\nHost: re");
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(1s);
    const long served = HealthMillis(relay.port(), "127.0.0.1");
    const long peak = sampler.Peak();
    for (int fd : fds) ::close(fd);
    Report("heads", before, peak, RssAfterQuiet(relay),
           std::to_string(fds.size()) + " held, " + std::to_string(refused) +
               " refused at connect; fresh client's health: " +
               (served < 0 ? std::string("NOT SERVED") : std::to_string(served) + " ms"));
}

// `count` raw clients from `addresses` addresses, the i-th sending `requests[i % size]` (one per
// account) and then doing nothing, held for `hold` while the honest household downloads; then they go.
void HoldHostile(RelayProcess& relay, Sampler& sampler, Household& honest, const char* phase, int count,
                 int addresses, int receive_buffer, const std::vector<std::string>& requests,
                 std::chrono::seconds hold, const std::string& what) {
    const long before = RssKiB(relay.pid());
    sampler.Reset();
    HonestDownloads downloads(relay.port(), honest);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = Connect(relay.port(), Address(i % addresses), receive_buffer);
        if (fd < 0) continue;
        SendSome(fd, requests[static_cast<std::size_t>(i) % requests.size()]);
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(hold);
    const long peak = sampler.Peak();
    const std::string honest_line = downloads.Stop();
    for (int fd : fds) ::close(fd);
    Report(phase, before, peak, RssAfterQuiet(relay),
           std::to_string(fds.size()) + what + "from " + std::to_string(requests.size()) + " accounts; " +
               honest_line);
}

void Readers(RelayProcess& relay, Sampler& sampler, const fs::path& dir, Household& honest) {
    constexpr int kReaders = 300;
    const auto crowd = Crowd(relay, dir, "nonreader", kReaders, 20'000'000);
    std::vector<std::string> requests;
    requests.reserve(crowd.size());
    for (const auto& hostile : crowd) {
        requests.push_back("GET /api/v1/resources/" + hostile->id +
                           "/download HTTP/1.1\r\nHost: relay\r\n"
                           "Authorization: Bearer " +
                           hostile->token + "\r\n\r\n");
    }
    HoldHostile(relay, sampler, honest, "readers", kReaders, 200, 4096, requests, 15s,
                " phones not reading a 20 MB download ");
}

void Uploads(RelayProcess& relay, Sampler& sampler, const fs::path& dir, Household& honest) {
    constexpr int kUploads = 3000;
    const auto crowd = Crowd(relay, dir, "uploader", kUploads, 1024);
    std::vector<std::string> requests;
    requests.reserve(crowd.size());
    for (const auto& hostile : crowd) {
        requests.push_back(fmt::format(
            "POST /api/v1/resources/upload HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer {}\r\n"
            "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: 10000000\r\n\r\n--{}\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n{}",
            hostile->token, "hostileboundary", "hostileboundary", std::string(20 * 1024, 'u')));
    }
    HoldHostile(relay, sampler, honest, "uploads", kUploads, 100, 0, requests, 10s,
                " uploads stopped after 20 KiB ");
}

// One account's desktop holds an announced 64 MiB message; another account's 2 MB catalogue and the
// ping behind it are timed.
void Held(RelayProcess& relay, Sampler& sampler) {
    const std::uint16_t port = relay.port();
    const long before = RssKiB(relay.pid());
    sampler.Reset();
    RawTunnel holder(port, RegisterAndLogin(port, "heldholder"), "held-holder");
    holder.Send(RawTunnel::FrameHead(64 * 1024 * 1024) + std::string(55, ' '));
    const std::string token = RegisterAndLogin(port, "heldother");
    ScriptedDesktop::Options options;
    options.device_id = "held-other";
    ScriptedDesktop other(port, token, options);
    if (other.Connect() != 101) return;
    const auto catalogue = BigCatalogue("held-other", 5000, 2'000'000 - 5000 * 250);
    const auto started = std::chrono::steady_clock::now();
    auto since = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    other.SyncCatalogue(catalogue);
    other.Send(TunnelMessage::simple("ping"));
    double answered = -1;
    const bool filed = WaitFor(
        [&] {
            if (answered < 0 && !other.ReceivedOfType("pong").empty()) answered = since();
            auto r = Http(port, "GET", "/api/v1/resources?page_size=1", Bearer(token));
            return r.json().is_object() && r.json().value("total", 0) >= 5000;
        },
        1200s);
    const double took = since();
    WaitFor([&] { return !other.ReceivedOfType("pong").empty(); }, 60s);
    if (answered < 0 && !other.ReceivedOfType("pong").empty()) answered = since();
    const long peak = sampler.Peak();
    holder.Shutdown();
    Report("held", before, peak, RssAfterQuiet(relay),
           "another account's 2 MB catalogue " +
               (filed ? "filed in " + fmt::format("{:.1f}", took) + " s" : std::string("NOT FILED")) +
               ", its ping answered in " + fmt::format("{:.1f}", answered) + " s");
}

// 3 accounts x 250 desktops, each sending 999,000 bytes of a 1,000,000-byte message and stopping;
// held 15 s.
void Partial(RelayProcess& relay, Sampler& sampler) {
    const std::uint16_t port = relay.port();
    const long before = RssKiB(relay.pid());
    sampler.Reset();
    std::vector<std::unique_ptr<RawTunnel>> tunnels;
    for (int a = 0; a < 3; ++a) {
        const std::string token = RegisterAndLogin(port, "partial" + std::to_string(a));
        for (int t = 0; t < 250; ++t)
            tunnels.push_back(std::make_unique<RawTunnel>(port, token, fmt::format("partial-{}-{}", a, t),
                                                          Address(a * 250 + t)));
    }
    const std::string message = RawTunnel::FrameHead(1'000'000) + std::string(999'000, ' ');
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    threads.reserve(tunnels.size());
    for (auto& tunnel : tunnels)
        threads.emplace_back([&, t = tunnel.get()] { sent += t->Send(message) ? 1 : 0; });
    std::this_thread::sleep_for(15s);
    const long peak = sampler.Peak();
    for (auto& tunnel : tunnels) tunnel->Shutdown();
    for (auto& t : threads) t.join();
    tunnels.clear();
    Report(
        "partial", before, peak, RssAfterQuiet(relay),
        std::to_string(sent) + " of 750 desktops sent 999,000 bytes of a 1,000,000-byte message within 15 s");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 && *argv[1] ? argv[1] : LARKHOME_SERVER_BINARY;
    const std::string phases =
        "," +
        std::string(argc > 2 ? argv[2]
                             : "bodies,pages,tunnel1,tunnel4,heads,readers,syncs,uploads,held,partial") +
        ",";
    auto wanted = [&](const char* phase) {
        return phases.find("," + std::string(phase) + ",") != std::string::npos;
    };
    // The relay starts with the usual soft limit of 1,024 open files (raising
    // it is its own business); this driver then takes all it may.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit usual{std::min<rlim_t>(1024, limit.rlim_max), limit.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &usual);

    const fs::path dir = fs::temp_directory_path() / ("larkhome-hostile-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    int status = 0;
    {
        RelayProcess relay(binary, dir);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        Sampler sampler(relay.pid());
        const std::string token = RegisterAndLogin(relay.port(), "hostilebench");
        std::printf("relay %s, RSS at start %.1f MiB\n", binary.c_str(), RssKiB(relay.pid()) / 1024.0);
        if (wanted("bodies")) Bodies(relay, sampler);
        if (wanted("pages")) Pages(relay, sampler, token);
        if (wanted("tunnel1")) Tunnel(relay, sampler, token, 1, 4000, "tunnel1");
        if (wanted("tunnel4")) Tunnel(relay, sampler, token, 4, 4000, "tunnel4");
        if (wanted("small")) Tunnel(relay, sampler, token, 1, 100000, "small");  // ~350 bytes of path each
        if (wanted("heads")) Heads(relay, sampler);
        if (wanted("readers") || wanted("syncs") || wanted("uploads")) {
            Household honest(relay, dir, "honest", 8 * 1024 * 1024);
            if (wanted("readers")) Readers(relay, sampler, dir, honest);
            if (wanted("syncs")) Tunnel(relay, sampler, token, 4, 4000, "syncs", 66'000'000, &honest);
            if (wanted("uploads")) Uploads(relay, sampler, dir, honest);
        }
        if (wanted("held")) Held(relay, sampler);
        if (wanted("partial")) Partial(relay, sampler);
        if (!relay.Alive()) {
            std::printf("relay ended during the run\n");
            status = 1;
        }
    }
    fs::remove_all(dir);
    return status;
}
