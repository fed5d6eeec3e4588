#pragma once
// The network runtime's owner object for protocol tests: an event engine over the libevent test
// delegate's loop, a transport helper over that delegate, and the chat transports made as the
// runtime makes them (with the test CA added to the trusted roots). Used by the chat-transport
// tests of the protocol client.
#include <memory>
#include <string>

#include "protocol/XQAPClientManagerInterface.h"
#include "protocol/XQKVTChatTransport.h"
#include "protocol/XQTcpChatTransport.h"
#include "tests/support/LibeventTransportDelegate.h"
#include "transport/transport/network_transport_helper.h"

namespace tenvik::test {

class TestApClientManager : public protocol::XQAPClientManagerInterface {
 public:
  class Engine : public protocol::XQEventEngineInterface {
   public:
    explicit Engine(std::shared_ptr<xq::test::LibeventTransportDelegate> delegate) : mDelegate(std::move(delegate)) {}
    void addTask(std::function<void()>&& task) override { mDelegate->Post(std::move(task)); }

   private:
    std::shared_ptr<xq::test::LibeventTransportDelegate> mDelegate;
  };

  // A runtime whose TLS transports trust |rootPem| besides the built-in roots.
  explicit TestApClientManager(std::string rootPem = {}) : mRootPem(std::move(rootPem)) {
    mDelegate->Run([this] { mHelper = std::make_unique<quaro::transport::NetworkTransportHelper>(mDelegate); });
  }
  // Every chat transport must be gone (their owner deletes them on the loop) before this.
  ~TestApClientManager() override {
    mDelegate->Run([this] { mHelper.reset(); });
  }

  std::shared_ptr<protocol::XQEventEngineInterface> getEventEngine() override { return mEngine; }

  protocol::ChatTransport* createKVTTransport(bool enableCrypto, const std::string&) override {
    ++kvtRequests;
    (void)enableCrypto;
    // The kvt transport is not built yet: the helper makes none, so no chat transport either.
    return nullptr;
  }

  protocol::ChatTransport* createTcpTransport(bool enableCrypto, const std::string& certificateDomain) override {
    ++tcpRequests;
    auto chat = std::make_unique<protocol::XQTcpChatTransport>();
    quaro::transport::CryptoConfig crypto;
    crypto.enable_crypto = enableCrypto;
    // The server certificate and its host name are always verified.
    crypto.ignore_certificate = false;
    crypto.verify_domain = certificateDomain;
    if (!mRootPem.empty()) crypto.root_certs.push_back(mRootPem);
    quaro::transport::NetworkTransportPtr transport(mHelper->CreateTcpTransport(chat.get(), false, crypto));
    if (!transport) return nullptr;
    chat->setTransport(std::move(transport));
    return chat.release();
  }

  xq::test::LibeventTransportDelegate& delegate() { return *mDelegate; }

  int kvtRequests = 0;
  int tcpRequests = 0;

 private:
  std::string mRootPem;
  std::shared_ptr<xq::test::LibeventTransportDelegate> mDelegate =
      std::make_shared<xq::test::LibeventTransportDelegate>();
  std::shared_ptr<protocol::XQEventEngineInterface> mEngine = std::make_shared<Engine>(mDelegate);
  std::unique_ptr<quaro::transport::NetworkTransportHelper> mHelper;
};

}  // namespace tenvik::test
