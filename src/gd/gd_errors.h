#pragma once
// Google Drive's errors. Drive says what went wrong in a reason text ("userRateLimitExceeded",
// "storageQuotaExceeded", ...) and reuses 403 for most of them, so the reason decides the class:
// a 403 rate limit is waited out by the request loop, a 403 full quota reaches the caller as a full
// cloud, and only the rest are permission errors.
//
// Every type here also derives from the GDError mark, so code that wants "any error the Drive
// client named" catches `const GDError&`; everyone else catches the generic cloud classes.

#include <memory>
#include <string_view>

#include "sync/cloud/errors.h"

namespace orvane::gd {

// The mark of the Drive client's own error types (not an exception type by itself).
class GDError {
  public:
    virtual ~GDError() = default;
};

// Drive's access refusals: permission errors and a full storage quota alike.
class GDAccessRefused : public virtual GDError {};

// Declares an error type over a generic class and, when given, a mark.
#define ORVANE_GD_ERROR(Name, Base, ...)                                 \
    class Name : public Base __VA_OPT__(, public __VA_ARGS__) {          \
        using base_type = Base;                                          \
                                                                         \
      public:                                                            \
        using base_type::base_type;                                      \
        [[noreturn]] void raise() const override { throw *this; }        \
        std::unique_ptr<::orvane::cloud::Error> clone() const override { \
            return std::make_unique<Name>(*this);                        \
        }                                                                \
    };

ORVANE_GD_ERROR(GDInvalidAccess, cloud::InsufficientPermissions, GDAccessRefused)
ORVANE_GD_ERROR(GDDomainPolicyError, GDInvalidAccess)
ORVANE_GD_ERROR(GDExportSizeLimitExceeded, GDInvalidAccess)
// A full quota is a quota error first: catching InsufficientPermissions never swallows it.
ORVANE_GD_ERROR(GDStorageQuotaExceeded, cloud::StorageQuotaExceeded, GDAccessRefused)
ORVANE_GD_ERROR(GDRateLimitExceeded, cloud::RateLimitExceeded, virtual GDError)
ORVANE_GD_ERROR(GDUserRateLimitExceeded, cloud::RateLimitExceeded, virtual GDError)
ORVANE_GD_ERROR(GDDownloadAbusiveFile, cloud::InsufficientPermissions, virtual GDError)
ORVANE_GD_ERROR(GDInsufficientFilePermissions, cloud::InsufficientPermissions, virtual GDError)
ORVANE_GD_ERROR(GDRevisionsNotSupported, cloud::Error, virtual GDError)
// The upload session answered 308 after the last byte was sent: the server holds less than we
// sent, so the caller asks for the status and resumes from what it holds.
ORVANE_GD_ERROR(GDUploadIncomplete, cloud::ServerError, virtual GDError)
// An address a server handed out that must not receive the account's token or the file's bytes.
ORVANE_GD_ERROR(GDForeignAddress, cloud::ClientError, virtual GDError)
// A Drive answer we cannot read (a batch reply that is no multipart, a 308 with a garbled Range).
ORVANE_GD_ERROR(GDBadResponse, cloud::ServerError, virtual GDError)

// Drive's error class: the generic status bindings plus the reason bindings above, and the parser
// of Drive's error bodies ({"error": {"errors": [{"reason", "message"}], ...}}).
class GDErrorClass : public cloud::ErrorClass {
  public:
    GDErrorClass();
    std::unique_ptr<cloud::Error> from_response(int status, std::string_view content_type,
                                                std::string_view body) const override;
};

const GDErrorClass& gd_error_class();

}  // namespace orvane::gd
