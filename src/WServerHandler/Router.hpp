#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HServerTools/Http.hpp"

namespace WServerHandler {

using THandlerFunc = std::function<void(HServerTools::IRequest&, HServerTools::IResponseWriter&)>;
// A layer takes the next handler and returns one that wraps it.
using TMiddleware = std::function<THandlerFunc(THandlerFunc)>;

// Routes by exact, case-sensitive path and method. Patterns may hold {name} elements (one
// non-empty path element, read back with IRequest::PathParam) and may end with "*", which
// matches any rest of the path (PathParam("*")). Sub-routers are copied in when mounted, so all
// routes are built before serving and never change afterwards.
class TRouter {
  public:
    TRouter();
    ~TRouter();
    TRouter(TRouter&&) noexcept;
    TRouter& operator=(TRouter&&) noexcept;

    // Layers wrap everything the router answers, 404 and 405 included.
    void Use(TMiddleware layer);

    // method "" accepts every method.
    void Method(std::string method, std::string pattern, THandlerFunc handler);
    void Get(std::string pattern, THandlerFunc handler) {
        Method("GET", std::move(pattern), std::move(handler));
    }
    void Post(std::string pattern, THandlerFunc handler) {
        Method("POST", std::move(pattern), std::move(handler));
    }
    void Handle(std::string pattern, THandlerFunc handler) {
        Method("", std::move(pattern), std::move(handler));
    }

    // Copies the routes of sub under prefix, wrapped in sub's layers. A route "/" of sub answers
    // both prefix and prefix + "/".
    void Mount(std::string_view prefix, const TRouter& sub);
    // Builds a sub-router with fn and mounts it under prefix.
    void Route(std::string_view prefix, const std::function<void(TRouter&)>& fn);

    void ServeHTTP(HServerTools::IRequest& r, HServerTools::IResponseWriter& w) const;

  private:
    // Kept on the heap so that the layer chain, which points at it, survives a move.
    struct TState;
    std::unique_ptr<TState> s_;
};

}  // namespace WServerHandler
