#include "services/proxy/ProxyEvent.hpp"

namespace orlinth {

namespace {
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string_view ProxyEvent::name() const {
    return std::visit(Overloaded{
                          [](const Listening&) { return std::string_view("listening"); },
                          [](const Request&) { return std::string_view("request"); },
                          [](const Tunnel&) { return std::string_view("tunnel"); },
                          [](const InterceptedHTTPS&) { return std::string_view("interceptedHTTPS"); },
                          [](const Failure&) { return std::string_view("failure"); },
                          [](const Stopped&) { return std::string_view("stopped"); },
                      },
                      value);
}

JSON ProxyEvent::toJSON() const {
    JSON json = JSON::object();
    json["event"] = std::string(name());
    std::visit(Overloaded{
                   [&](const Listening& e) { json["port"] = e.port; },
                   [&](const Request& e) {
                       json["method"] = e.method;
                       json["path"] = e.path;
                   },
                   [&](const Tunnel& e) {
                       json["host"] = e.host;
                       json["port"] = e.port;
                   },
                   [&](const InterceptedHTTPS& e) {
                       json["host"] = e.host;
                       json["method"] = e.method;
                       json["path"] = e.path;
                   },
                   [&](const Failure& e) { json["message"] = e.message; },
                   [](const Stopped&) {},
               },
               value);
    return json;
}

}  // namespace orlinth
