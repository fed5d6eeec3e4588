// The flat qmo_ certificate and trust functions: X.509 import and export, host-name and signature
// checks, chain evaluation against the built-in roots, and the root certificate texts. The kvt
// proof verifier calls them; every function accepts null handles and answers 0 or null.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qmo_cert_s qmo_cert_t;
typedef struct qmo_trust_s qmo_trust_t;

// Certificate from the first PEM certificate in the file at |path|; null when there is none.
qmo_cert_t* qmo_cert_import_pem_file(const char* path);
// Certificate from the first PEM certificate in the zero-terminated |pem|; null when there is none.
qmo_cert_t* qmo_cert_import_pem_content(const char* pem);
// Certificate from the DER bytes |der| of |length| bytes; null when they do not parse.
qmo_cert_t* qmo_cert_import_x509(const uint8_t* der, size_t length);
void qmo_cert_destroy(qmo_cert_t* cert);
// Length of the issuer name text of |cert|, without the terminating zero.
size_t qmo_cert_get_issuer_name_size(qmo_cert_t* cert);
// Copies the issuer name and a zero byte into |dest| when |capacity| holds both; 1, else 0 and nothing copied.
int qmo_cert_get_issuer_name(qmo_cert_t* cert, char* dest, size_t capacity);
// 1 when |cert| matches |host| or any non-null entry among the first |count| of |hosts|.
int qmo_cert_verify_host(qmo_cert_t* cert, const char* host, int count, const char* const* hosts);
// 1 when |signature| is a SHA-256 signature of |data| under the key of |cert|.
int qmo_cert_verify_signature(qmo_cert_t* cert, const uint8_t* data, size_t data_length, const uint8_t* signature,
                              size_t signature_length);
// Length of the DER encoding of |cert|.
size_t qmo_cert_get_x509_size(qmo_cert_t* cert);
// Copies the DER encoding into |dest| when |capacity| holds it whole; 1, else 0 and nothing copied.
int qmo_cert_export_x509(qmo_cert_t* cert, uint8_t* dest, size_t capacity);

// Trust manager over the chain of |count| PEM texts |pems| (leaf first); null when any text does
// not parse. |host| of |host_length| bytes is accepted and not used.
qmo_trust_t* qmo_trust_create(const char* const* pems, size_t count, const char* host, size_t host_length);
void qmo_trust_destroy(qmo_trust_t* trust);
// 0 when the chain verifies against the built-in roots; the verification code when it fails
// (10 expired, 20 unable to get the local issuer, ...); -1 for a null handle or when no
// verification could run.
int32_t qmo_trust_evaluate(qmo_trust_t* trust);

// Built-in root certificates as PEM texts, valid for the life of the process (never freed by the
// caller); a root not installed on the system gives the empty text.
const char* qmo_cert_get_godaddy_root_ca(void);
const char* qmo_cert_get_digi_cert_global_root_ca(void);
const char* qmo_cert_get_digi_cert_global_root_g2(void);
const char* qmo_cert_get_aaa_certificate_services_root_ca(void);
const char* qmo_cert_get_global_sign_root_ca_r3(void);
const char* qmo_cert_get_on_premises_root_ca(void);
const char* qmo_cert_get_all_root_ca(void);
// Sets the deployment's on-premises root to the PEM certificate |pem| (null or empty clears it);
// 1 on success, 0 when |pem| holds no certificate.
int qmo_cert_set_on_premises_root_ca(const char* pem);

#ifdef __cplusplus
}
#endif
