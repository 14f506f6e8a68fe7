#pragma once
// Helpers the Drive handlers share: authorisation, error answers, parameters and lookups.

#include <optional>
#include <string>

#include "fakecloud/core/server.h"
#include "fakecloud/gd/gd_model.h"
#include "fakecloud/gd/gd_ops.h"

namespace orvane::fakecloud::gd {

inline constexpr const char* DEFAULT_FILE_FIELDS = "kind,id,name,mimeType,driveId,teamDriveId,resourceKey";

// The account behind the request's bearer token (State lock held), or nullptr after answering 401.
Account* authorize(Call& call, State& state);
void reply_error(Call& call, int status, const std::string& reason, const std::string& message,
                 const std::string& location = "", const std::string& location_type = "parameter",
                 const std::string& domain = "global");
void reply_not_found(Call& call, const std::string& id);
// A "true"/"false" query parameter; nullopt (after answering 400) for any other text.
std::optional<bool> bool_param(Call& call, const std::string& name, bool fallback);
// The item `id` names ("root" for My Drive's root), as this request may see it: items of shared
// drives only when the caller declared supportsAllDrives. nullptr after answering 404.
File* visible_file(Call& call, Account& account, const std::string& id);
// Answers `full` through the request's `fields` (or `default_fields`); 400 on a bad mask.
void reply_resource(Call& call, int status, const Json& full, const std::string& default_fields);
std::string permission_id_for(const std::string& email);

}  // namespace orvane::fakecloud::gd

namespace orvane::fakecloud::gd {

// Builds a new item from request metadata (name, mimeType, parents, times, properties...) and
// checks its parent; false after answering the error.
bool new_file_from_metadata(Call& call, Account& account, const Json& meta, NewFile& file_spec);
// Applies a files.update body and addParents/removeParents; false after answering the error.
bool update_from_metadata(Call& call, Account& account, File& f, const Json& meta);
// Parses a JSON request body ({} when empty); nullopt after answering 400.
std::optional<Json> json_body(Call& call, const std::string& body);
// Streams a blob, honouring a single byte range (206) and answering 416 past the end.
void send_blob(Call& call, const BlobPtr& blob, const std::string& mime_type);

}  // namespace orvane::fakecloud::gd
