#pragma once
// The contact manager's description of one REST operation, shared by its source files: what the
// request sends and how the operation reads its statuses. Internal to the contact manager.
#include <functional>
#include <string>

#include "foundation/XQHttpRequest.h"
#include "src/contact/XQContactManager.h"

namespace tenvik {

struct XQContactManager::RestCall {
  // Appended to the base URL of either REST host; the resource suffix follows when asked for.
  std::string path;
  bool withResource = false;
  // Empty: GET without a body, POST with one.
  std::string method;
  XQMap<std::string, XQAttributeValue> body;
  // "Accept", "Authorization" and "Content-Type" lines; false: the "Authorization" line alone.
  bool jsonHeaders = true;
  std::string stepName;
  // Each attempt starts from error 0.
  bool resetEachAttempt = true;
  // The code set, with the request's error description, for a status nobody else reads; the
  // other REST host is then tried.
  int otherStatusCode = XQError::SERVER_NOT_REACHABLE;
  // The start of the error log line of a failed status; none when empty.
  std::string failurePrefix;
  // Reads a 2xx |response|.
  std::function<void(const std::string& response, XQError& error)> onSuccess;
  // Decides a status other than 2xx and 401 and returns true, or returns false to leave it to
  // the frame (404: 204; any other: |otherStatusCode| and the other host).
  std::function<bool(long status, const std::string& response, const std::string& description, XQError& error)>
      onStatus;
  // Looked at after each request, before its status: true ends the operation.
  std::function<bool(XQError& error)> afterRequest;
};

}  // namespace tenvik
