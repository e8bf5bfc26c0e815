#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "HError/Error.hpp"
#include "WServerHandler/Router.hpp"

namespace WServerHandler {

struct THttpServerOptions {
    // Request line and headers together; a larger head is answered 431.
    std::size_t headerLimit = (1u << 20) + 4096;
    // A body announced or sent beyond this is answered 413 (handlers set tighter limits of
    // their own while they read).
    std::uint64_t bodyLimit = 16u << 20;
};

// Plain HTTP/1.1 with keep-alive, one thread per connection, no time-outs.
class THttpServer {
  public:
    explicit THttpServer(THandlerFunc handler, THttpServerOptions options = {});
    ~THttpServer();  // Stop()
    THttpServer(const THttpServer&) = delete;
    THttpServer& operator=(const THttpServer&) = delete;

    // Binds "host:port": an empty host means every interface, an empty port a port of the
    // system's choice, an IPv6 host goes in brackets. Returns the bound port.
    HError::TResult<uint16_t> Listen(std::string_view address);

    // Accepts connections until the listener fails or Stop is called; always returns an error
    // describing why listening ended.
    HError::TStatus Serve();

    // Closes the listener and every open connection, and waits for their threads.
    void Stop();

  private:
    struct TImpl;
    std::shared_ptr<TImpl> impl_;
};

}  // namespace WServerHandler
