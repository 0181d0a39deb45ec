// Request and reply records of the user, login and settings routes, and the
// user-name and password rules.
//
// Request records list their fields with the web binding's rules
// ("required" is non-zero, non-empty or present); reply records are written
// with ToJSON in the order of their fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/http-common/json_record.h"
#include "pkg/http-common/queries.h"
#include "pkg/utils/utils.h"

namespace http_common {

// A user's role, as login tokens carry it.
using Role = std::string;
inline const Role Admin = "admin";
inline const Role Auditor = "auditor";
inline const Role Securitor = "securitor";
inline const Role User = "user";

using UserStatus = uint8_t;
inline constexpr UserStatus Unlocked = 1;
inline constexpr UserStatus Locked = 2;

struct LoginRequest {
  std::string Name;
  std::string Password;
  std::string Answer;  // the captcha position the user chose, "x,y"
  std::string CaptchaKey;

  template <class V>
  void Visit(V& v) {
    v("name", Name, "required");
    v("password", Password, "required");
    // Without them the login is refused as a captcha that has expired.
    v("answer", Answer, kRequiredInDescription);
    v("captcha_key", CaptchaKey, kRequiredInDescription);
  }
};

struct LoginResponse {
  uint64_t ID = 0;
  std::string Token;
  http_common::Role Role;
  std::string RefreshToken;
  utils::TimePoint ExpireTime{};  // 10 seconds before the token expires
  bool PasswdTimeout = false;     // the password is older than the configured age

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("token", Token);
    v("role", Role);
    v("refresh_token", RefreshToken);
    v("expire_time", ExpireTime);
    v("passwd_timeout", PasswdTimeout);
  }
};

struct LogoutRequest {
  uint64_t ID = 0;
  std::string RefreshToken;

  template <class V>
  void Visit(V& v) {
    v("id", ID, "required");
    v("refresh_token", RefreshToken, "required");
  }
};

struct RefreshTokenRequest {
  uint64_t UserID = 0;
  std::string RefreshToken;

  template <class V>
  void Visit(V& v) {
    v("user_id", UserID, "required");
    v("refresh_token", RefreshToken, "required");
  }
};

struct RefreshTokenResponse {
  std::string Token;
  utils::TimePoint ExpireTime{};

  template <class V>
  void Visit(V& v) {
    v("token", Token);
    v("expire_time", ExpireTime);
  }
};

struct CreateUserRequest {
  std::string Name;
  std::string Password;
  std::string Desc;

  template <class V>
  void Visit(V& v) {
    v("name", Name, "required,nameValidate,min=3,max=63");
    v("password", Password, "required,min=8,max=32");
    v("desc", Desc, "max=255");
  }
};

struct DeleteUserRequest {
  std::vector<uint64_t> Ids;

  template <class V>
  void Visit(V& v) {
    v("ids", Ids, "required");
  }
};

struct UpdatePasswdRequest {
  uint64_t ID = 0;
  std::string OldPasswd;
  std::string NewPasswd;

  template <class V>
  void Visit(V& v) {
    v("id", ID, "required");
    v("old_passwd", OldPasswd, "required");
    v("new_passwd", NewPasswd, "required");
  }
};

struct UpdatePasswdByAdminRequest {
  uint64_t ID = 0;
  std::string NewPasswd;

  template <class V>
  void Visit(V& v) {
    v("id", ID, "required");
    v("new_passwd", NewPasswd, "required");
  }
};

struct UpdateUserStatusRequest {
  uint64_t ID = 0;
  UserStatus Status = 0;

  template <class V>
  void Visit(V& v) {
    v("id", ID, "required");
    v("status", Status, "required,oneof=1 2");
  }
};

struct UpdateUserDescRequest {
  uint64_t ID = 0;
  std::string Desc;

  template <class V>
  void Visit(V& v) {
    v("id", ID, "required");
    v("desc", Desc, "max=255");
  }
};

// One user as lists and the single-user answer show it.
struct UserItem {
  uint64_t ID = 0;
  std::string Name;
  std::string Desc;
  http_common::Role Role;
  utils::TimePoint CreatedTime{};
  utils::TimePoint LoginTime{};
  UserStatus Status = 0;

  template <class V>
  void Visit(V& v) {
    v("id", ID);
    v("name", Name);
    v("desc", Desc);
    v("role", Role);
    v("created_time", CreatedTime);
    v("login_time", LoginTime);
    v("status", Status);
  }
};
using GetUserResponse = UserItem;

// {"items": [...] (an empty list, never null), "page", "page_size", "total_rows"}.
struct GetUserListResponse {
  std::vector<UserItem> Items;
  Pager pager;

  template <class V>
  void Visit(V& v) {
    v("items", Items, kEmptyList);
    pager.Visit(v);
  }
};

struct GetCaptchaResponse {
  std::string Key;
  std::string ImageBase64;
  std::string TileBase64;
  int TileWidth = 0;
  int TileHeight = 0;
  int TileX = 0;
  int TileY = 0;

  template <class V>
  void Visit(V& v) {
    v("key", Key);
    v("image_base64", ImageBase64);
    v("tile_base64", TileBase64);
    v("tile_width", TileWidth);
    v("tile_height", TileHeight);
    v("tile_x", TileX);
    v("tile_y", TileY);
  }
};

// PUT /settings/:name: any JSON value; only a text is accepted.
struct SetManualApproveRequest {
  nlohmann::json Value;

  // Described as a truth value; the handler also takes the words it reads
  // as one ("on", "off", ...) and refuses anything else.
  template <class V>
  void Visit(V& v) {
    v("value", Value, JSONType::kBoolean);
  }
};

// ---- Rules -----------------------------------------------------------------

// The user-name rule: 3 to 36 bytes, ASCII letters and digits only, not
// starting with a digit.
bool isNameValid(std::string_view name);

// Registers the user-name rule with the request binding under the tag
// "nameValidate"; a field of any kind other than text fails it. Call once
// at start-up, before requests arrive (defined in the validator library, which
// links the web layer).
void RegisterCustomValidator();

// The password rule, tested in this order: a length in bytes between
// `MinLength` and `MaxLength` of section Password; none of the characters
// {}[]|\;':",.<>?/; characters of at least three classes out of digits,
// other characters (neither ASCII letter nor digit nor "_"), upper-case and
// lower-case letters; no byte four times in a row; and not containing the
// user name (letter case counts).
// The lengths are `MinLength` and `MaxLength` of section `Password`.
bool IsPasswdValid(std::string_view user_name, std::string_view password, int min_length, int max_length);

}  // namespace http_common
