#include "handlers/relayed_stream.h"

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
    std::string error = co_await exchange_.session().Send(std::move(request));
    co_return error;
}

asio::awaitable<void> RelayedStream::Relay() {
    for (;;) {
        // The reply holds its bytes' share of the relay's budget until this
        // turn of the loop has written them to the phone.
        auto reply = co_await exchange_.replies().queue->pop(idle_);
        if (!reply) {
            // The phone left, a chunk was dropped (the rest can never be
            // right) or the desktop fell silent: the reply ends short either way.
            co_await AbortDesktop();
            co_await EndShort();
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
        if (type != tunnel_type::kStreamData || !message->data || message->data->empty()) continue;
        const bool more = co_await Forward(*message->data);
        if (!more) co_return;
    }
}

asio::awaitable<bool> RelayedStream::Forward(std::string_view bytes) {
    bool over = false;
    if (length_ && written_ + bytes.size() > *length_) {
        bytes = bytes.substr(0, static_cast<std::size_t>(*length_ - written_));
        over = true;
    }
    bool delivered = true;
    if (!bytes.empty()) delivered = co_await ctx_.StreamWrite(bytes);
    if (!delivered) {
        co_await AbortDesktop();
        co_await EndShort();
        co_return false;
    }
    written_ += bytes.size();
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

asio::awaitable<void> RelayedStream::EndUnserved(const std::string& text) {
    if (ctx_.replied()) {
        co_await EndShort();
        co_return;
    }
    co_await ctx_.ReplyError(404, text);  // replaces the file's head, which never went out
}

}  // namespace larkhome::server::handlers
