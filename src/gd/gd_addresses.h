#pragma once
// Where the Drive client sends its requests, the web addresses it opens in a browser, and which
// hosts may see the account's token.
//
// The token goes only to the configured Drive addresses and to the hosts listed as Google's own
// (export links live on the documents host, thumbnails on the user-content hosts). Addresses a
// server hands out on any other host are fetched without the token, and upload sessions there are
// refused: a file's bytes go nowhere but to Google.

#include <string>
#include <string_view>
#include <vector>

#include "sync/cloud/endpoint_settings.h"

namespace orvane::gd {

struct GDAddresses {
    std::string api_url;       // ".../drive/v3"
    std::string upload_url;    // ".../upload/drive/v3"
    std::string batch_url;     // ".../batch/drive/v3"
    std::string userinfo_url;  // ".../oauth2/v1/userinfo"
    std::string drive_web_url = "https://drive.google.com";
    std::string docs_web_url = "https://docs.google.com";
    std::string accounts_web_url = "https://accounts.google.com";
    // Hosts besides those of the addresses above that may receive the token over https. An entry
    // starting with "." stands for every host under that domain.
    std::vector<std::string> token_hosts = {"docs.google.com", "drive.google.com",
                                            ".googleusercontent.com"};

    static GDAddresses from_endpoints(const cloud::GDEndpoints& endpoints);

    // Whether a request to this address may carry the account's bearer token.
    bool may_receive_token(std::string_view url) const;
};

}  // namespace orvane::gd
