// The failure texts that more than one reader of server answers gives.
#pragma once

namespace tarnwick::remote_detail {

inline constexpr const char* kResponseTooLarge = "Remote response exceeds configured maximum size";
// The POP3 status reader checks the length again after finding the LF, so an overlong line that
// arrives whole fails too.
inline constexpr const char* kLineTooLong =
    "Remote transfer failed: a server response line is longer than the receive buffer";
inline constexpr const char* kIncompleteLiteral = "IMAP FETCH response did not contain a complete message literal";
inline constexpr const char* kLiteralTooLarge = "IMAP message exceeds configured maximum size";
inline constexpr const char* kRangesDisagree =
    "IMAP server answered the message's ranges and the whole message differently";
// Takes the place of the specific syntax text once a FETCH response holds a literal.
inline constexpr const char* kOutOfStepLiteral = "IMAP FETCH response is malformed after a literal";
// Equal repeats pass, but flags compare in order, so the same flags reordered count as different.
// Leaves `out_of_step` false.
inline constexpr const char* kItemTwice = "IMAP server answered an item twice with different values";
inline constexpr const char* kRangeTooLong = "IMAP server answered a range with more bytes than were asked for";

}  // namespace tarnwick::remote_detail
