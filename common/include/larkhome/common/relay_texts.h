#pragma once
// Every fixed text the relay answers in an account route's error reply, its token guard, its
// connection caps and its sign-in throttle. The relay builds its replies from these, and the
// desktop window keeps a translation of each, so a reply in the relay's language reaches the
// window in the window's. "{}" marks where the relay puts a number or a detail (text::fill).
#include <string_view>

namespace larkhome::relay_text {

// The token guard of every protected route.
inline constexpr std::string_view kTokenMissing = "请先登录（缺少身份认证 Token）";
inline constexpr std::string_view kTokenInvalid = "登录状态已失效，请重新登录";
inline constexpr std::string_view kAccountGone = "Account no longer exists. Please sign in again.";

// Registration and sign-in.
inline constexpr std::string_view kInvalidRequest = "请求参数不合法: {}";  // {} = the validator's lines
inline constexpr std::string_view kPasswordTooManyBytes =
    "请求参数不合法: 密码过长，最多 72 个字节（约 24 个汉字）";
inline constexpr std::string_view kPasswordHasNul = "请求参数不合法: 密码不能包含空字符";
inline constexpr std::string_view kUsernameHasControlChar = "请求参数不合法: 用户名不能包含控制字符";
inline constexpr std::string_view kUsernameTaken = "用户名已存在，请直接登录或换一个用户名";
inline constexpr std::string_view kHashFailed = "密码加密失败";
inline constexpr std::string_view kCreateUserFailed = "创建用户失败: {}";  // {} = the database's error
inline constexpr std::string_view kRegisterTokenFailed = "生成鉴权凭据失败";
inline constexpr std::string_view kWrongCredentials = "用户名或密码错误";
inline constexpr std::string_view kLoginTokenFailed = "生成鉴权凭证失败";
inline constexpr std::string_view kLoginTooSoon = "登录尝试过于频繁，请在 {} 秒后重试";  // {} = seconds
inline constexpr std::string_view kRegisterTooSoon = "注册过于频繁，请在 {} 秒后重试";   // {} = seconds
inline constexpr std::string_view kPasswordCheckTooSoon =
    "密码验证过于频繁，请在 {} 秒后重试";  // {} = seconds; the account deletion's password check

// The profile and account deletion (answered in English).
inline constexpr std::string_view kUserNotFound = "用户不存在";
inline constexpr std::string_view kPasswordConfirmationRequired = "Password confirmation is required";
inline constexpr std::string_view kAccountNotFound = "Account not found";
inline constexpr std::string_view kIncorrectPassword = "Incorrect password";
inline constexpr std::string_view kDeleteFailed =
    "Failed to delete account: {}";  // {} = the database's error

// The HTTP layer in front of every route: the connection caps and the request's own faults.
inline constexpr std::string_view kTooManyConnections = "连接数过多，请稍后重试";
inline constexpr std::string_view kBodyUnreadable = "请求体读取失败";
inline constexpr std::string_view kBodyReadTimedOut = "请求体读取超时";
inline constexpr std::string_view kBodyTooLarge = "请求体过大";
inline constexpr std::string_view kTargetHasNul = "请求参数不合法: 请求地址不能包含空字符";
inline constexpr std::string_view kInternalError = "服务器内部错误";

// All of the above, so that each side can go through every one.
inline constexpr std::string_view kAll[] = {
    kTokenMissing,           kTokenInvalid,         kAccountGone,
    kInvalidRequest,         kPasswordTooManyBytes, kPasswordHasNul,
    kUsernameHasControlChar, kUsernameTaken,        kHashFailed,
    kCreateUserFailed,       kRegisterTokenFailed,  kWrongCredentials,
    kLoginTokenFailed,       kLoginTooSoon,         kRegisterTooSoon,
    kPasswordCheckTooSoon,   kUserNotFound,         kPasswordConfirmationRequired,
    kAccountNotFound,        kIncorrectPassword,    kDeleteFailed,
    kTooManyConnections,     kBodyUnreadable,       kBodyReadTimedOut,
    kBodyTooLarge,           kTargetHasNul,         kInternalError,
};

}  // namespace larkhome::relay_text
