#include "handlers/relayed_stream.h"

#include <utility>
#include <vector>

namespace larkhome::server::handlers {

namespace {

// The desktop's reason in a "stream_error", or a text of our own when it gave none.
std::string DesktopError(const TunnelMessage& message) {
    if (message.payload && message.payload->is_object()) {
        auto it = message.payload->find("error");
        if (it != message.payload->end() && it->is_string() && !it->get<std::string>().empty())
            return it->get<std::string>();
    }
    return "PC 端无法读取该文件";
}

// A reply carrying bytes for the phone.
bool IsChunk(const tunnel::Reply& reply) {
    const TunnelMessage& m = reply.message;
    return m.type == tunnel_type::kStreamData && m.data && !m.data->empty();
}

// At most this much goes out in one write: what the phone's socket takes in one call, and
// few enough chunks that their buffers come back to the pool soon.
constexpr std::size_t kBatchChunks = 16;
constexpr std::size_t kBatchBytes = 1024 * 1024;

}  // namespace

asio::awaitable<void> RelayedStream::Run(const models::Resource& row, const ByteRange& range,
                                         StreamHead head) {
    const std::string send_error = co_await SendRequest(row, range);
    if (!send_error.empty()) {
        co_await ctx_.ReplyError(502, "向 PC 端发送流请求失败: " + send_error);
        co_return;
    }
    length_ = head.length;
    ctx_.SetStreamHead(head.status, std::move(head.headers), head.length);
    // The phone going away wakes the wait for the next chunk at once.
    std::weak_ptr<tunnel::ReplyQueue> weak = exchange_.shared_replies();
    ctx_.WatchClientGone([weak] {
        if (auto q = weak.lock()) q->queue->close();
    });
    co_await Relay();
}

asio::awaitable<std::string> RelayedStream::SendRequest(const models::Resource& row, const ByteRange& range) {
    TunnelMessage request = exchange_.Message(tunnel_type::kStreamRequest);
    request.resource_id = row.ID;
    request.path = row.Path;
    request.range_start = range.first;
    request.range_end = range.last;
    // The first allowance; a desktop that knows no credit ignores it.
    const std::uint64_t length =
        range.last >= range.first ? static_cast<std::uint64_t>(range.last - range.first + 1) : 0;
    request.total_size = static_cast<std::int64_t>(exchange_.replies().flow->Start(length));
    std::string error = co_await exchange_.session().Send(std::move(request));
    co_return error;
}

asio::awaitable<void> RelayedStream::Relay() {
    auto& queue = *exchange_.replies().queue;
    // A reply taken from the queue behind a batch of chunks, handled next.
    std::optional<tunnel::Reply> next;
    // The chunks written together, and their bytes.
    std::vector<tunnel::Reply> batch;
    std::vector<std::string_view> pieces;
    for (;;) {
        // Each reply holds its bytes' share of the relay's budget until this
        // turn of the loop has written them to the phone.
        std::optional<tunnel::Reply> reply = std::exchange(next, std::nullopt);
        if (!reply) reply = co_await queue.pop(idle_);
        if (!reply) {
            // The phone left, a chunk was dropped (the rest can never be
            // right), the desktop fell silent or its tunnel went.
            co_await AbortDesktop();
            if (!ctx_.replied() && !ctx_.ClientGone() && !exchange_.replies().overflowed) {
                co_await EndUnanswered();
            } else {
                co_await EndShort();
            }
            co_return;
        }
        const TunnelMessage* message = &reply->message;
        const std::string& type = message->type;
        if (type == tunnel_type::kStreamError) {
            co_await EndUnserved(DesktopError(*message));
            co_return;
        }
        if (type == tunnel_type::kStreamEnd) {
            if (written_ == 0 && length_.value_or(0) > 0) {
                // The file on the desktop has no bytes where the catalogue promised some.
                co_await EndUnserved("PC 端文件已变更，未读到数据");
                co_return;
            }
            co_await ctx_.StreamFinish();  // a body short of its length closes the connection
            co_return;
        }
        if (!IsChunk(*reply)) continue;
        // The chunks queued behind this one already go out with it, in one write: fewer
        // system calls and wake-ups of the phone's reader per byte.
        batch.push_back(std::move(*reply));
        std::size_t size = batch.back().message.data->size();
        while (batch.size() < kBatchChunks && size < kBatchBytes) {
            auto more = queue.try_pop();
            if (!more) break;
            if (!IsChunk(*more)) {
                next = std::move(more);
                break;
            }
            size += more->message.data->size();
            batch.push_back(std::move(*more));
        }
        pieces.clear();
        for (const auto& r : batch) pieces.emplace_back(*r.message.data);
        const bool go_on = co_await Forward(pieces);
        // The buffers go back for the next chunks the tunnels read, the shares to the budget.
        for (auto& r : batch) exchange_.session().GiveChunkBuffer(std::move(*r.message.data));
        batch.clear();
        if (!go_on) co_return;
        co_await Credit(!next && queue.size() == 0);
    }
}

asio::awaitable<void> RelayedStream::Credit(bool drained) {
    auto allowed = exchange_.replies().flow->Grant(written_, drained);
    if (!allowed) co_return;
    TunnelMessage credit = exchange_.Message(tunnel_type::kStreamCredit);
    credit.total_size = static_cast<std::int64_t>(*allowed);
    // A tunnel that fails here fails the next wait too.
    (void)co_await exchange_.session().Send(std::move(credit));
}

asio::awaitable<bool> RelayedStream::Forward(std::span<std::string_view> pieces) {
    bool over = false;
    std::size_t bytes = 0;
    if (length_) {
        std::uint64_t room = *length_ - written_;
        for (auto& piece : pieces) {
            if (piece.size() > room) {
                piece = piece.substr(0, static_cast<std::size_t>(room));
                over = true;
            }
            room -= piece.size();
        }
    }
    for (const auto& piece : pieces) bytes += piece.size();
    bool delivered = true;
    if (bytes > 0) delivered = co_await ctx_.StreamWritePieces(pieces);
    if (!delivered) {
        co_await AbortDesktop();
        co_await EndShort();
        co_return false;
    }
    written_ += bytes;
    if (over) {
        // The desktop sent more than was announced: the reply is complete, stop its read.
        co_await AbortDesktop();
        co_await ctx_.StreamFinish();
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> RelayedStream::AbortDesktop() {
    TunnelMessage abort = exchange_.Message(tunnel_type::kStreamAbort);
    (void)co_await exchange_.session().Send(std::move(abort));
}

asio::awaitable<void> RelayedStream::EndShort() {
    if (!ctx_.replied()) {
        const bool sent = co_await ctx_.StreamWrite({});  // the head still goes out
        (void)sent;
    }
    ctx_.set_broken();
    co_await ctx_.StreamFinish();
}

asio::awaitable<void> RelayedStream::EndUnanswered() {
    if (exchange_.replies().queue->closed()) {
        co_await ctx_.ReplyError(503, tunnel::kDesktopOffline);
    } else {
        co_await ctx_.ReplyError(504, "等待电脑端发送数据超时");
    }
}

asio::awaitable<void> RelayedStream::EndUnserved(const std::string& text) {
    if (ctx_.replied()) {
        co_await EndShort();
        co_return;
    }
    co_await ctx_.ReplyError(404, text);  // replaces the file's head, which never went out
}

}  // namespace larkhome::server::handlers
