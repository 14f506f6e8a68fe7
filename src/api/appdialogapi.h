#pragma once
// The application dialog's API: a folder the file manager asks to add ("Sync" in its menu).

#include <string>

#include "api/api_function.h"

namespace orvane::api::appdialogapi {

inline ApiFunction<void(std::string)> add_to_orvane{"appdialogapi.add_to_orvane"};

}  // namespace orvane::api::appdialogapi
