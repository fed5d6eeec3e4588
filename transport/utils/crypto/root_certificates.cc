/*
 * Supplies PEM texts of trusted root certificates: five fixed ones assembled from line arrays, one
 * replaceable on-premises root, and a joined text of all six. Fixed texts are built on first use
 * and need no lock afterwards. The replaceable root and the joined text share one mutex-guarded
 * state; setting a new root drops the cached join, and the next request builds it again. Callers
 * get plain C pointers, so replaced texts are kept, and a pointer fetched before a change still
 * shows the old content until the caller asks again.
 */
#include "transport/utils/crypto/root_certificates.h"

#include <deque>
#include <mutex>
#include <sstream>
#include <string_view>

#include "transport/utils/crypto/certificate.h"

namespace quaro::utils::crypto::internal {
namespace {

// The first PEM certificate block of |text|, every line ended by a line feed.
std::string FirstPemBlock(const std::string& text) {
  // Text outside the two markers is ignored, as is any later certificate, so a bundle yields just
  // its first block. The result is empty when either marker is missing.
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const size_t begin = text.find(kBegin);
  // The search for the end marker starts at the begin marker, so a stray end marker earlier in the
  // text is not matched. A missing begin marker carries npos over into end, which leaves one test
  // for both cases.
  const size_t end = begin == std::string::npos ? begin : text.find(kEnd, begin);
  if (end == std::string::npos) return {};
  std::string block;
  // The length includes the end marker itself: with begin at 10, end at 1000 and a marker of 25
  // characters, 1015 characters are taken.
  std::istringstream lines(text.substr(begin, end + kEnd.size() - begin));
  for (std::string line; std::getline(lines, line);) {
    // getline splits at line feeds, so text with CR LF endings leaves a carriage return on each
    // line. Removing it first also lets a blank CR LF line count as empty and be dropped below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The cut text stops right after the end marker, so the line feed that closes the last line
    // comes from here. Giving equal certificates equal text lets SetOnPremisesRootCA compare them
    // as strings.
    if (!line.empty()) block += line + "\n";
  }
  return block;
}

// A root text from its lines, each ended by a line feed.
template <size_t N>
std::string Assemble(const char* const (&lines)[N]) {
  // The closing line feed on every line, the last included, is what allows AllRootCa to append one
  // text straight after another without running two markers together.
  std::string text;
  for (const char* line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

// The public roots as their certification authorities publish them.
// Go Daddy Class 2 Certification Authority.
constexpr const char* kGoDaddyClass2Lines[] = {
    "-----BEGIN CERTIFICATE-----",
    "MIIEADCCAuigAwIBAgIBADANBgkqhkiG9w0BAQUFADBjMQswCQYDVQQGEwJVUzEh",
    "MB8GA1UEChMYVGhlIEdvIERhZGR5IEdyb3VwLCBJbmMuMTEwLwYDVQQLEyhHbyBE",
    "YWRkeSBDbGFzcyAyIENlcnRpZmljYXRpb24gQXV0aG9yaXR5MB4XDTA0MDYyOTE3",
    "MDYyMFoXDTM0MDYyOTE3MDYyMFowYzELMAkGA1UEBhMCVVMxITAfBgNVBAoTGFRo",
    "ZSBHbyBEYWRkeSBHcm91cCwgSW5jLjExMC8GA1UECxMoR28gRGFkZHkgQ2xhc3Mg",
    "MiBDZXJ0aWZpY2F0aW9uIEF1dGhvcml0eTCCASAwDQYJKoZIhvcNAQEBBQADggEN",
    "ADCCAQgCggEBAN6d1+pXGEmhW+vXX0iG6r7d/+TvZxz0ZWizV3GgXne77ZtJ6XCA",
    "PVYYYwhv2vLM0D9/AlQiVBDYsoHUwHU9S3/Hd8M+eKsaA7Ugay9qK7HFiH7Eux6w",
    "wdhFJ2+qN1j3hybX2C32qRe3H3I2TqYXP2WYktsqbl2i/ojgC95/5Y0V4evLOtXi",
    "EqITLdiOr18SPaAIBQi2XKVlOARFmR6jYGB0xUGlcmIbYsUfb18aQr4CUWWoriMY",
    "avx4A6lNf4DD+qta/KFApMoZFv6yyO9ecw3ud72a9nmYvLEHZ6IVDd2gWMZEewo+",
    "YihfukEHU1jPEX44dMX4/7VpkI+EdOqXG68CAQOjgcAwgb0wHQYDVR0OBBYEFNLE",
    "sNKR1EwRcbNhyz2h/t2oatTjMIGNBgNVHSMEgYUwgYKAFNLEsNKR1EwRcbNhyz2h",
    "/t2oatTjoWekZTBjMQswCQYDVQQGEwJVUzEhMB8GA1UEChMYVGhlIEdvIERhZGR5",
    "IEdyb3VwLCBJbmMuMTEwLwYDVQQLEyhHbyBEYWRkeSBDbGFzcyAyIENlcnRpZmlj",
    "YXRpb24gQXV0aG9yaXR5ggEAMAwGA1UdEwQFMAMBAf8wDQYJKoZIhvcNAQEFBQAD",
    "ggEBADJL87LKPpH8EsahB4yOd6AzBhRckB4Y9wimPQoZ+YeAEW5p5JYXMP80kWNy",
    "OO7MHAGjHZQopDH2esRU1/blMVgDoszOYtuURXO1v0XJJLXVggKtI3lpjbi2Tc7P",
    "TMozI+gciKqdi0FuFskg5YmezTvacPd+mSYgFFQlq25zheabIZ0KbIIOqPjCDPoQ",
    "HmyW74cNxA9hi63ugyuV+I6ShHI56yDqg+2DzZduCLzrTia2cyvk0/ZM/iZx4mER",
    "dEr/VxqHD3VILs9RaRegAhJhldXRQLIQTO7ErBBDpqWeCtWVYpoNz4iCxTIM5Cuf",
    "ReYNnyicsbkqWletNw+vHX/bvZ8=",
    "-----END CERTIFICATE-----",
};

// DigiCert Global Root CA.
constexpr const char* kDigiCertGlobalRootCaLines[] = {
    "-----BEGIN CERTIFICATE-----",
    "MIIDrzCCApegAwIBAgIQCDvgVpBCRrGhdWrJWZHHSjANBgkqhkiG9w0BAQUFADBh",
    "MQswCQYDVQQGEwJVUzEVMBMGA1UEChMMRGlnaUNlcnQgSW5jMRkwFwYDVQQLExB3",
    "d3cuZGlnaWNlcnQuY29tMSAwHgYDVQQDExdEaWdpQ2VydCBHbG9iYWwgUm9vdCBD",
    "QTAeFw0wNjExMTAwMDAwMDBaFw0zMTExMTAwMDAwMDBaMGExCzAJBgNVBAYTAlVT",
    "MRUwEwYDVQQKEwxEaWdpQ2VydCBJbmMxGTAXBgNVBAsTEHd3dy5kaWdpY2VydC5j",
    "b20xIDAeBgNVBAMTF0RpZ2lDZXJ0IEdsb2JhbCBSb290IENBMIIBIjANBgkqhkiG",
    "9w0BAQEFAAOCAQ8AMIIBCgKCAQEA4jvhEXLeqKTTo1eqUKKPC3eQyaKl7hLOllsB",
    "CSDMAZOnTjC3U/dDxGkAV53ijSLdhwZAAIEJzs4bg7/fzTtxRuLWZscFs3YnFo97",
    "nh6Vfe63SKMI2tavegw5BmV/Sl0fvBf4q77uKNd0f3p4mVmFaG5cIzJLv07A6Fpt",
    "43C/dxC//AH2hdmoRBBYMql1GNXRor5H4idq9Joz+EkIYIvUX7Q6hL+hqkpMfT7P",
    "T19sdl6gSzeRntwi5m3OFBqOasv+zbMUZBfHWymeMr/y7vrTC0LUq7dBMtoM1O/4",
    "gdW7jVg/tRvoSSiicNoxBN33shbyTApOB6jtSj1etX+jkMOvJwIDAQABo2MwYTAO",
    "BgNVHQ8BAf8EBAMCAYYwDwYDVR0TAQH/BAUwAwEB/zAdBgNVHQ4EFgQUA95QNVbR",
    "TLtm8KPiGxvDl7I90VUwHwYDVR0jBBgwFoAUA95QNVbRTLtm8KPiGxvDl7I90VUw",
    "DQYJKoZIhvcNAQEFBQADggEBAMucN6pIExIK+t1EnE9SsPTfrgT1eXkIoyQY/Esr",
    "hMAtudXH/vTBH1jLuG2cenTnmCmrEbXjcKChzUyImZOMkXDiqw8cvpOp/2PV5Adg",
    "06O/nVsJ8dWO41P0jmP6P6fbtGbfYmbW0W5BjfIttep3Sp+dWOIrWcBAI+0tKIJF",
    "PnlUkiaY4IBIqDfv8NZ5YBberOgOzW6sRBc4L0na4UU+Krk2U886UAb3LujEV0ls",
    "YSEY1QSteDwsOoBrp+uvFRTp2InBuThs4pFsiv9kuXclVzDAGySj4dzp30d8tbQk",
    "CAUw7C29C79Fv1C5qfPrmAESrciIxpg0X40KPMbp1ZWVbd4=",
    "-----END CERTIFICATE-----",
};

// DigiCert Global Root G2.
constexpr const char* kDigiCertGlobalRootG2Lines[] = {
    "-----BEGIN CERTIFICATE-----",
    "MIIDjjCCAnagAwIBAgIQAzrx5qcRqaC7KGSxHQn65TANBgkqhkiG9w0BAQsFADBh",
    "MQswCQYDVQQGEwJVUzEVMBMGA1UEChMMRGlnaUNlcnQgSW5jMRkwFwYDVQQLExB3",
    "d3cuZGlnaWNlcnQuY29tMSAwHgYDVQQDExdEaWdpQ2VydCBHbG9iYWwgUm9vdCBH",
    "MjAeFw0xMzA4MDExMjAwMDBaFw0zODAxMTUxMjAwMDBaMGExCzAJBgNVBAYTAlVT",
    "MRUwEwYDVQQKEwxEaWdpQ2VydCBJbmMxGTAXBgNVBAsTEHd3dy5kaWdpY2VydC5j",
    "b20xIDAeBgNVBAMTF0RpZ2lDZXJ0IEdsb2JhbCBSb290IEcyMIIBIjANBgkqhkiG",
    "9w0BAQEFAAOCAQ8AMIIBCgKCAQEAuzfNNNx7a8myaJCtSnX/RrohCgiN9RlUyfuI",
    "2/Ou8jqJkTx65qsGGmvPrC3oXgkkRLpimn7Wo6h+4FR1IAWsULecYxpsMNzaHxmx",
    "1x7e/dfgy5SDN67sH0NO3Xss0r0upS/kqbitOtSZpLYl6ZtrAGCSYP9PIUkY92eQ",
    "q2EGnI/yuum06ZIya7XzV+hdG82MHauVBJVJ8zUtluNJbd134/tJS7SsVQepj5Wz",
    "tCO7TG1F8PapspUwtP1MVYwnSlcUfIKdzXOS0xZKBgyMUNGPHgm+F6HmIcr9g+UQ",
    "vIOlCsRnKPZzFBQ9RnbDhxSJITRNrw9FDKZJobq7nMWxM4MphQIDAQABo0IwQDAP",
    "BgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIBhjAdBgNVHQ4EFgQUTiJUIBiV",
    "5uNu5g/6+rkS7QYXjzkwDQYJKoZIhvcNAQELBQADggEBAGBnKJRvDkhj6zHd6mcY",
    "1Yl9PMWLSn/pvtsrF9+wX3N3KjITOYFnQoQj8kVnNeyIv/iPsGEMNKSuIEyExtv4",
    "NeF22d+mQrvHRAiGfzZ0JFrabA0UWTW98kndth/Jsw1HKj2ZL7tcu7XUIOGZX1NG",
    "Fdtom/DzMNU+MeKNhJ7jitralj41E6Vf8PlwUHBHQRFXGU7Aj64GxJUTFy8bJZ91",
    "8rGOmaFvE7FBcf6IKshPECBV1/MUReXgRPTqh5Uykw7+U0b6LJ3/iyK5S9kJRaTe",
    "pLiaWN0bfVKfjllDiIGknibVb63dDcY3fe0Dkhvld1927jyNxF1WW6LZZm6zNTfl",
    "MrY=",
    "-----END CERTIFICATE-----",
};

// AAA Certificate Services.
constexpr const char* kAaaCertificateServicesLines[] = {
    "-----BEGIN CERTIFICATE-----",
    "MIIEMjCCAxqgAwIBAgIBATANBgkqhkiG9w0BAQUFADB7MQswCQYDVQQGEwJHQjEb",
    "MBkGA1UECAwSR3JlYXRlciBNYW5jaGVzdGVyMRAwDgYDVQQHDAdTYWxmb3JkMRow",
    "GAYDVQQKDBFDb21vZG8gQ0EgTGltaXRlZDEhMB8GA1UEAwwYQUFBIENlcnRpZmlj",
    "YXRlIFNlcnZpY2VzMB4XDTA0MDEwMTAwMDAwMFoXDTI4MTIzMTIzNTk1OVowezEL",
    "MAkGA1UEBhMCR0IxGzAZBgNVBAgMEkdyZWF0ZXIgTWFuY2hlc3RlcjEQMA4GA1UE",
    "BwwHU2FsZm9yZDEaMBgGA1UECgwRQ29tb2RvIENBIExpbWl0ZWQxITAfBgNVBAMM",
    "GEFBQSBDZXJ0aWZpY2F0ZSBTZXJ2aWNlczCCASIwDQYJKoZIhvcNAQEBBQADggEP",
    "ADCCAQoCggEBAL5AnfRu4ep2hxxNRUSOvkbIgwadwSr+GB+O5AL686tdUIoWMQua",
    "BtDFcCLNSS1UY8y2bmhGC1Pqy0wkwLxyTurxFa70VJoSCsN6sjNg4tqJVfMiWPPe",
    "3M/vg4aijJRPn2jymJBGhCfHdr/jzDUsi14HZGWCwEiwqJH5YZ92IFCokcdmtet4",
    "YgNW8IoaE+oxox6gmf049vYnMlhvB/VruPsUK6+3qszWY19zjNoFmag4qMsXeDZR",
    "rOme9Hg6jc8P2ULimAyrL58OAd7vn5lJ8S3frHRNG5i1R8XlKdH5kBjHYpy+g8cm",
    "ez6KJcfA3Z3mNWgQIJ2P2N7Sw4ScDV7oL8kCAwEAAaOBwDCBvTAdBgNVHQ4EFgQU",
    "oBEKIz6W8Qfs4q8p74Klf9AwpLQwDgYDVR0PAQH/BAQDAgEGMA8GA1UdEwEB/wQF",
    "MAMBAf8wewYDVR0fBHQwcjA4oDagNIYyaHR0cDovL2NybC5jb21vZG9jYS5jb20v",
    "QUFBQ2VydGlmaWNhdGVTZXJ2aWNlcy5jcmwwNqA0oDKGMGh0dHA6Ly9jcmwuY29t",
    "b2RvLm5ldC9BQUFDZXJ0aWZpY2F0ZVNlcnZpY2VzLmNybDANBgkqhkiG9w0BAQUF",
    "AAOCAQEACFb8AvCb6P+k+tZ7xkSAzk/ExfYAWMymtrwUSWgEdujm7l3sAg9g1o1Q",
    "GE8mTgHj5rCl7r+8dFRBv/38ErjHT1r0iWAFf2C3BUrz9vHCv8S5dIa2LX1rzNLz",
    "Rt0vxuBqw8M0Ayx9lt1awg6nCpnBBYurDC/zXDrPbDdVCYfeU0BsWO/8tqtlbgT2",
    "G9w84FoVxp7Z8VlIMCFlA2zs6SFz7JsDoeA3raAVGI/6ugLOpyypEBMs1OUIJqsi",
    "l2D4kF501KKaU73yqWjgom7C12yxow+ev+to51byrvLjKzg6CYG1a4XXvi3tPxq3",
    "smPi9WIsgtRqAEFQ8TmDn5XpNpaYbg==",
    "-----END CERTIFICATE-----",
};

// GlobalSign Root CA - R3.
constexpr const char* kGlobalSignRootR3Lines[] = {
    "-----BEGIN CERTIFICATE-----",
    "MIIDXzCCAkegAwIBAgILBAAAAAABIVhTCKIwDQYJKoZIhvcNAQELBQAwTDEgMB4G",
    "A1UECxMXR2xvYmFsU2lnbiBSb290IENBIC0gUjMxEzARBgNVBAoTCkdsb2JhbFNp",
    "Z24xEzARBgNVBAMTCkdsb2JhbFNpZ24wHhcNMDkwMzE4MTAwMDAwWhcNMjkwMzE4",
    "MTAwMDAwWjBMMSAwHgYDVQQLExdHbG9iYWxTaWduIFJvb3QgQ0EgLSBSMzETMBEG",
    "A1UEChMKR2xvYmFsU2lnbjETMBEGA1UEAxMKR2xvYmFsU2lnbjCCASIwDQYJKoZI",
    "hvcNAQEBBQADggEPADCCAQoCggEBAMwldpB5BngiFvXAg7aEyiie/QV2EcWtiHL8",
    "RgJDx7KKnQRfJMsuS+FggkbhUqsMgUdwbN1k0ev1LKMPgj0MK66X17YUhhB5uzsT",
    "gHeMCOFJ0mpiLx9e+pZo34knlTifBtc+ycsmWQ1z3rDI6SYOgxXG71uL0gRgykmm",
    "KPZpO/bLyCiR5Z2KYVc3rHQU3HTgOu5yLy6c+9C7v/U9AOEGM+iCK65TpjoWc4zd",
    "QQ4gOsC0p6Hpsk+QLjJg6VfLuQSSaGjlOCZgdbKfd/+RFO+uIEn8rUAVSNECMWEZ",
    "XriX7613t2Saer9fwRPvm2L7DWzgVGkWqQPabumDk3F2xmmFghcCAwEAAaNCMEAw",
    "DgYDVR0PAQH/BAQDAgEGMA8GA1UdEwEB/wQFMAMBAf8wHQYDVR0OBBYEFI/wS3+o",
    "LkUkrk1Q+mOai97i3Ru8MA0GCSqGSIb3DQEBCwUAA4IBAQBLQNvAUKr+yAzv95ZU",
    "RUm7lgAJQayzE4aGKAczymvmdLm6AC2upArT9fHxD4q/c2dKg8dEe3jgr25sbwMp",
    "jjM5RcOO5LlXbKr8EpbsU8Yt5CRsuZRj+9xTaGdWPoO4zzUhw8lo/s7awlOqzJCK",
    "6fBdRoyV3XpYKBovHd7NADdBj+1EbddTKJd+82cEHhXXipa0095MJ6RMG3NzdvQX",
    "mcIfeg7jLQitChws/zyrVQ4PkX4268NXSb7hLi18YIvDQVETI53O9zJrlAGomecs",
    "Mx86OyXShkDOOyyGeMlhLxS67ttVb9+E7gUJTb0o2HLO02JQZR7rkpeDMdmztcpH",
    "WD9f",
    "-----END CERTIFICATE-----",
};

// The on-premises root and the joined text depend on a setting; every text handed out is kept
// (never freed) so that pointers given to callers stay valid after a change.
struct MutableRoots {
  // Guards all the members below; hold it for reading the two pointers as well as for changing
  // them.
  std::mutex mutex;
  // A deque, because appending at its end leaves existing elements where they are; a vector could
  // move the strings and break both the pointers below and those given to callers. It starts with
  // one empty text, which stands for having no on-premises root. It must be declared before
  // on_premises, whose initializer points into it.
  std::deque<std::string> texts{std::string()};
  const std::string* on_premises = &texts.front();
  // The cached join, an element of texts; null means it must be built on the next request.
  const std::string* all = nullptr;
};

// Never destroyed, as the certificate texts below: a connection thread may still verify a
// server while the process exits.
MutableRoots& Mutable() {
  // Initialization of a local static runs once even when several threads arrive together, so the
  // first call needs no lock of its own.
  static MutableRoots& roots = *new MutableRoots;
  return roots;
}

}  // namespace

const char* GoDaddyRootG2() {
  // Assembled once, on the first call; later calls return the same pointer. The other fixed roots
  // below work the same way. None of them takes the mutex of MutableRoots, so AllRootCa can call
  // them while holding it.
  static const std::string& text = *new const std::string(Assemble(kGoDaddyClass2Lines));
  return text.c_str();
}

const char* DigiCertGlobalRootCA() {
  static const std::string& text = *new const std::string(Assemble(kDigiCertGlobalRootCaLines));
  return text.c_str();
}

const char* DigiCertGlobalRootG2() {
  static const std::string& text = *new const std::string(Assemble(kDigiCertGlobalRootG2Lines));
  return text.c_str();
}

const char* AAACertificateServicesRootCA() {
  static const std::string& text = *new const std::string(Assemble(kAaaCertificateServicesLines));
  return text.c_str();
}

const char* GlobalSignRootCAR3() {
  static const std::string& text = *new const std::string(Assemble(kGlobalSignRootR3Lines));
  return text.c_str();
}

const char* OnPremisesRootCA() {
  MutableRoots& roots = Mutable();
  std::lock_guard lock(roots.mutex);
  // The pointer is used after the lock is released, which works because the string it points into
  // is neither changed nor removed later. Before a root is set, or after it is cleared, this is an
  // empty string, not null.
  return roots.on_premises->c_str();
}

// Builds the joined text on the first request and after each change of the on-premises root;
// between changes callers share one pointer.
const char* AllRootCa() {
  MutableRoots& roots = Mutable();
  std::lock_guard lock(roots.mutex);
  if (roots.all == nullptr) {
    // Reads the on-premises text through the pointer instead of calling OnPremisesRootCA, which
    // would lock the same non-recursive mutex again on this thread. An empty on-premises text adds
    // nothing, leaving the five fixed roots.
    roots.all = &roots.texts.emplace_back(std::string(GoDaddyRootG2()) + DigiCertGlobalRootCA() +
                                          *roots.on_premises + AAACertificateServicesRootCA() +
                                          DigiCertGlobalRootG2() + GlobalSignRootCAR3());
  }
  return roots.all->c_str();
}

// Gives the exact text that SetOnPremisesRootCA would store for the same input, without checking
// that it parses as a certificate.
std::string OnPremisesRootBlock(const std::string& pem) { return FirstPemBlock(pem); }

// Replaces the on-premises root, or clears it when the input is empty. A false result leaves the
// current root and the cached join as they were, since the checks come before any shared state is
// touched.
bool SetOnPremisesRootCA(const std::string& pem) {
  std::string block;
  if (!pem.empty()) {
    block = OnPremisesRootBlock(pem);
    // Two checks are needed: the markers can be missing, and text between proper markers can still
    // fail to load as a certificate. Both run before the lock is taken, so parsing does not hold
    // up threads that are reading roots.
    if (block.empty() || !Certificate::CreateFromPemContent(block)) return false;
  }
  MutableRoots& roots = Mutable();
  std::lock_guard lock(roots.mutex);
  // Setting the same certificate again, even with other line endings, stores nothing and keeps the
  // cached join. Just the current root is compared: setting A, then B, then A again appends three
  // texts, because storage grows with each real change.
  if (*roots.on_premises == block) return true;
  roots.on_premises = &roots.texts.emplace_back(std::move(block));
  // Forgets the join but leaves its text in the deque for callers who still hold it. Both pointers
  // change under one lock, so no reader can pair the new root with the old join.
  roots.all = nullptr;
  return true;
}

}  // namespace quaro::utils::crypto::internal
