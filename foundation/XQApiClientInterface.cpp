/*
 * Holds one process-wide client pointer in an atomic, so setting and fetching it need no lock.
 */
#include "foundation/XQApiClientInterface.h"

#include <atomic>

namespace tenvik {
namespace {
std::atomic<XQApiClientInterface*> gSharedClient{nullptr};
}  // namespace

void XQApiClientInterface::setShared(XQApiClientInterface* client) { gSharedClient.store(client); }

XQApiClientInterface* XQApiClientInterface::shared() { return gSharedClient.load(); }

}  // namespace tenvik
