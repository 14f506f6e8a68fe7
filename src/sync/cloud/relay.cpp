/*
 * Carries one browser login from fresh one-time secrets to a decrypted result. The same secrets
 * object has to serve both ends: its login id picks the relay record, and the key and nonce put
 * into the browser address are the ones open_relay_result needs to decrypt the answer. In between,
 * the stream parser turns event lines into a JSON patch, which is the input of open_relay_result.
 * A patch that cannot be parsed, decoded or verified ends in LoginError.
 */
#include "sync/cloud/relay.h"

#include <fmt/format.h>

#include "sync/cloud/crypto.h"
#include "sync/cloud/url_text.h"

namespace orvane::cloud {

using Json = nlohmann::ordered_json;

ExternalLoginSecrets make_external_login_secrets() {
    // Key and nonce are drawn anew on each call, because EAX loses its protection when one key
    // seals two messages under the same nonce.
    return {random_alnum(LOGIN_ID_LENGTH), conceal(random_alnum(LOGIN_KEY_LENGTH)),
            conceal(random_bytes(LOGIN_NONCE_LENGTH))};
}

ConcealedStr connect_login_url(std::string_view connect_base, const ExternalLoginSecrets& s,
                               std::string_view cloud, std::string_view code_challenge) {
    // The nonce is raw bytes and needs Base64 to become text. S256 declares the challenge to be a
    // SHA-256 hash, so the caller must pass the hashed verifier, not the verifier itself.
    Params params{{"key", s.key.value()},
                  {"nonce", base64_encode(s.nonce.value())},
                  {"cloud", std::string(cloud)},
                  {"code_challenge", std::string(code_challenge)},
                  {"code_challenge_method", "S256"}};
    return conceal(fmt::format("{}/{}?{}", connect_base, s.login_id, form_encode(params)));
}

std::string relay_record_url(std::string_view relay_base, std::string_view login_id) {
    return fmt::format("{}/logins/{}.json", relay_base, login_id);
}

std::optional<Json> RelayStreamParser::feed_line(std::string_view line) {
    // With CRLF line ends the carriage return is still here; left in place, the event name would
    // be "patch\r" and match nothing.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view EVENT = "event:";
    constexpr std::string_view DATA = "data:";
    auto value_after = [](std::string_view l, size_t n) {
        l.remove_prefix(n);
        if (!l.empty() && l.front() == ' ') l.remove_prefix(1);
        return l;
    };
    if (line.substr(0, EVENT.size()) == EVENT) {
        event_ = std::string(value_after(line, EVENT.size()));
        return std::nullopt;
    }
    if (line.substr(0, DATA.size()) == DATA) {
        // The first data line uses up the event name, so a further data line without its own event
        // line is skipped. A patch's JSON therefore has to fit on one data line.
        std::string event = std::move(event_);
        event_.clear();
        if (event != "patch") return std::nullopt;
        try {
            return Json::parse(value_after(line, DATA.size()));
        } catch (const Json::parse_error&) {
            throw LoginError("The login relay sent a result that is no JSON.");
        }
    }
    return std::nullopt;
}

namespace {

// Both {"path": "/", "data": {"auth_data": "QUJD"}} and {"path": "/auth_data", "data": "QUJD"}
// give "QUJD".
std::string auth_data_of(const Json& patch) {
    if (patch.is_object()) {
        auto data = patch.find("data");
        if (data != patch.end()) {
            if (data->is_object()) {
                auto it = data->find("auth_data");
                if (it != data->end() && it->is_string()) return it->get<std::string>();
            }
            // A patch may address the field itself.
            auto path = patch.find("path");
            if (path != patch.end() && *path == "/auth_data" && data->is_string())
                return data->get<std::string>();
        }
    }
    throw LoginError("The login relay's result holds no login data.");
}

std::string text_field(const Json& j, std::string_view key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        throw LoginError(fmt::format("The login result lacks \"{}\".", key));
    return it->get<std::string>();
}

}  // namespace

RelayResult open_relay_result(const Json& patch, const ExternalLoginSecrets& secrets) {
    std::string sealed;
    try {
        sealed = base64_decode(auth_data_of(patch));
    } catch (const CryptoError&) {
        throw LoginError("The login relay's result is not Base64.");
    }
    // Exactly the tag's size passes: that is an empty text with its tag, which the JSON parse
    // below refuses.
    if (sealed.size() < EAX_TAG_SIZE) throw LoginError("The login relay's result is too short.");
    auto plain = aes_eax_open(secrets.key.value(), secrets.nonce.value(), {}, sealed);
    if (!plain)
        throw LoginError(
            "The login result failed its integrity check and was refused. Please try again.");
    Json result;
    try {
        result = Json::parse(*plain);
    } catch (const Json::parse_error&) {
        throw LoginError("The login result is no JSON.");
    }
    if (!result.is_object()) throw LoginError("The login result is no JSON object.");
    RelayResult out;
    out.api_id = text_field(result, "api_id");
    if (auto it = result.find("api_secret"); it != result.end() && it->is_string())
        out.api_secret = conceal(it->get<std::string>());
    // An empty redirect_uri counts as absent, whereas an empty api_id or code makes text_field
    // throw.
    if (auto it = result.find("redirect_uri"); it != result.end() && it->is_string() &&
                                               !it->get_ref<const std::string&>().empty())
        out.redirect_uri = it->get<std::string>();
    out.code = conceal(text_field(result, "code"));
    return out;
}

// Must mirror open_relay_result, including the empty associated data, or the tag will not verify.
// The return value is only the auth_data text; the caller wraps it in a patch.
std::string seal_relay_result(const Json& result, const ExternalLoginSecrets& secrets) {
    return base64_encode(aes_eax_seal(secrets.key.value(), secrets.nonce.value(), {}, result.dump()));
}

}  // namespace orvane::cloud
