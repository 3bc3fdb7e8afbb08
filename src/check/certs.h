// The site's certificates as the broker will judge them: the root file, the client chain and its
// key, the chain's path to a root, the leaf's validity and use, the key file's access.
#pragma once

#include <chrono>
#include <string>

#include <openssl/x509.h>

#include "report.h"
#include "socket.h"

namespace check {

// Days from now to `not_after`: a part of a day left counts as one; negative, in whole days,
// once it has passed.
long DaysLeft(std::chrono::system_clock::time_point not_after,
              std::chrono::system_clock::time_point now);

// A certificate's subject or issuer as "CN=broker.example.com,O=Example" (RFC 2253).
std::string NameText(const X509_NAME* name);

// Checks the three PEM files of `site`. `service_user` is the account the service runs as; when
// it exists, the key must be readable by it.
void CheckCertificates(Report& report, const SiteIdentity& site, const std::string& service_user);

}  // namespace check
