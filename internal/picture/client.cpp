#include "internal/picture/client.hpp"

namespace kel::picture {

struct Client::Transport {};

std::string userAgent(std::string_view makerURL) {
  return "Kelvanor/1.0 (" + std::string(makerURL) + "; industrial HMI picture search)";
}

std::string GetResponse::Header(std::string_view name) const {
  httpc::Response r;
  r.headers = headers;
  return r.Header(name);
}

Client::Client(ClientOptions opts) : Client(std::move(opts), std::make_shared<Transport>()) {}
Client::Client(ClientOptions opts, std::shared_ptr<Transport> t)
    : opts_(std::move(opts)), t_(std::move(t)) {}
Client::~Client() = default;

Result<GetResponse> Client::Get(const core::Context&, const GetRequest&) const {
  return Err::New("picture requests are not built yet");
}

namespace {
ClientOptions with(ClientOptions o, std::chrono::milliseconds t) {
  o.timeout = t;
  return o;
}
}  // namespace

Clients::Clients(const ClientOptions& base)
    : searchClient(with(base, kSearchTimeout)),
      pictureClient(with(base, kPictureTimeout)),
      downloadClient(with(base, kPictureTimeout)) {}

}  // namespace kel::picture
