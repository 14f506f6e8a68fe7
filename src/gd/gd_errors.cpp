/*
 * Maps Drive's failed answers to typed errors: the constructor binds reason texts to classes, and
 * from_response digs the reason out of the body and hands it to the inherited build along with the
 * status. One shared instance serves its callers.
 */
#include "gd/gd_errors.h"

#include <nlohmann/json.hpp>

namespace orvane::gd {

GDErrorClass::GDErrorClass() : cloud::ErrorClass("GDError", cloud::ErrorClass::base()) {
    kind<GDInvalidAccess>("userAccess");
    kind<GDDomainPolicyError>("domainPolicy");
    kind<GDStorageQuotaExceeded>("storageQuotaExceeded");
    kind<GDRateLimitExceeded>("rateLimitExceeded");
    kind<GDUserRateLimitExceeded>("userRateLimitExceeded");
    kind<GDExportSizeLimitExceeded>("exportSizeLimitExceeded");
    kind<GDDownloadAbusiveFile>("cannotDownloadAbusiveFile");
    kind<GDInsufficientFilePermissions>("insufficientFilePermissions");
    kind<GDRevisionsNotSupported>("revisionsNotSupported");
}

std::unique_ptr<cloud::Error> GDErrorClass::from_response(int status, std::string_view content_type,
                                                          std::string_view body) const {
    // A prefix match, so "application/json; charset=UTF-8" counts too. Parsing runs without
    // exceptions: a broken body gives a discarded value, fails is_object and ends in the raw-body
    // fallback.
    if (content_type.rfind("application/json", 0) == 0) {
        auto j = nlohmann::json::parse(body, nullptr, false);
        if (j.is_object() && j.contains("error") && j["error"].is_object()) {
            const auto& error = j["error"];
            auto errors = error.find("errors");
            // Only the first entry decides; an empty or oddly shaped list falls through to the raw
            // body as message.
            if (errors != error.end() && errors->is_array() && !errors->empty() &&
                errors->front().is_object()) {
                const auto& first = errors->front();
                std::optional<std::string> reason, message;
                if (auto r = first.find("reason"); r != first.end() && r->is_string())
                    reason = r->get<std::string>();
                if (auto m = first.find("message"); m != first.end() && m->is_string())
                    message = m->get<std::string>();
                return build(status, std::move(reason), std::move(message));
            }
        }
    }
    return build(status, std::nullopt, std::string(body));
}

// Built on the first call; the language makes that initialisation thread-safe.
const GDErrorClass& gd_error_class() {
    static const GDErrorClass instance;
    return instance;
}

}  // namespace orvane::gd
