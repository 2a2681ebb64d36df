// The client side of a decrypted HTTP/2 connection on arbitrary frames, fed
// in pieces after the connection preface: every stream that opens is
// answered at once (with a body and trailers, or reset), and every frame the
// session writes is taken, as the connection's writer would.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "services/tls/HTTP2ServerSession.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte picks the piece size, so splits at every place are tried.
    std::size_t piece = input.empty() ? 1 : static_cast<unsigned char>(input.front()) % 97 + 1;
    if (!input.empty()) input.remove_prefix(1);

    orlinth::HTTP2ServerSession* self = nullptr;
    std::size_t answered = 0;
    orlinth::HTTP2ServerSession session({}, [&](const std::shared_ptr<orlinth::HTTP2Stream>& stream) {
        (void)orlinth::http1RequestHead(*stream);
        switch (answered++ % 3) {
            case 0:
                self->respond(*stream, 200, {{"Content-Type", "text/plain"}, {"Connection", "close"}}, true);
                break;
            case 1:
                self->respond(*stream, 200, {{"Transfer-Encoding", "chunked"}}, false);
                stream->responseBody = "body";
                stream->responseEnded = true;
                stream->responseTrailers = {{"Grpc-Status", "0"}};
                self->responseDataAdded(*stream);
                break;
            default:
                self->reset(*stream, 8);
                break;
        }
    });
    self = &session;
    std::string output;
    std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    if (!session.receive(preface)) return 0;
    while (!input.empty()) {
        auto take = std::min(piece, input.size());
        const bool fine = session.receive(input.substr(0, take));
        input.remove_prefix(take);
        output.clear();
        session.takeOutput(output, 1 << 20);
        if (!fine || session.finished()) break;
    }
    return 0;
}
