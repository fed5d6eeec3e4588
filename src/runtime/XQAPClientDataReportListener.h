#pragma once
// What the access-point client manager tells the report service: whether analytics and crash
// reports may go out, and the numeric id (vid) the access point gave this application.
// XQReportService implements it.

namespace tenvik {

class XQAPClientDataReportListener {
 public:
  // The runtime's |dataReport| and |crashReport| switches (-1 not decided, 0 off, 1 on) and the
  // application's |vid| (0 when not known).
  virtual void onOstrelReceiveOption(int dataReport, int vid, int crashReport) = 0;
  virtual ~XQAPClientDataReportListener() = default;
};

}  // namespace tenvik
