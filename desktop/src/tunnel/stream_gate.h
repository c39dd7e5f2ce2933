#pragma once
// How many streams of a session have their file open at once. The others wait in line for
// their turn holding no file, and the line has a length: a stream past it is refused at once,
// so a relay that asks for thousands of streams costs this computer neither its open files
// nor unbounded memory.
#include "larkhome/common/async_queue.h"

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace larkhome::tunnel {

class StreamGate : public std::enable_shared_from_this<StreamGate> {
public:
    // `running` streams at once (at least one), `waiting` more in line.
    static std::shared_ptr<StreamGate> create(std::size_t running, std::size_t waiting);
    StreamGate(const StreamGate&) = delete;
    StreamGate& operator=(const StreamGate&) = delete;

    // One stream's place: in line, then running. It is given back when it goes, and the first
    // in line takes it.
    class Place {
    public:
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

        // Waits for the stream's turn. False when its wake-up was closed first (the stream was
        // aborted, or the session ended).
        asio::awaitable<bool> turn();

    private:
        friend class StreamGate;
        enum class State { Waiting, Running };
        Place(std::shared_ptr<StreamGate> gate, std::shared_ptr<AsyncQueue<char>> wake)
            : gate_(std::move(gate)), wake_(std::move(wake)) {}

        std::shared_ptr<StreamGate> gate_;
        std::shared_ptr<AsyncQueue<char>> wake_;
        State state_ = State::Waiting;         // under the gate's lock
        std::list<Place*>::iterator in_line_;  // while waiting
    };

    // A place for a stream woken through `wake` (one token when its turn comes; its abort
    // closes it): running at once when there is room and nobody waits, else last in line.
    // Nothing when the line is full or the gate closed. Any thread.
    std::unique_ptr<Place> join(std::shared_ptr<AsyncQueue<char>> wake);
    // Closes the wake-up of everyone in line; later joins fail.
    void close();

    [[nodiscard]] std::size_t running() const;
    [[nodiscard]] std::size_t waiting() const;

private:
    StreamGate(std::size_t running, std::size_t waiting) : running_limit_(running), waiting_limit_(waiting) {}
    void leave(Place& place);

    const std::size_t running_limit_;
    const std::size_t waiting_limit_;
    mutable std::mutex mutex_;
    std::size_t running_ = 0;
    std::list<Place*> line_;
    bool closed_ = false;
};

}  // namespace larkhome::tunnel
