// vssshare.hpp alone, as a host includes it from the package: every part of
// the API is used here, so that a warning anywhere in the header fails the
// build in each standard and exceptions setting this file is compiled with.
// The test program links this file too, as a second file including the header.
#include "vssshare.hpp"

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

// The header's own guess must match the compiler's: a host without exceptions
// gets no throwing parts, a host with them gets them all.
#if defined(__cpp_exceptions) != VSSSHARE_HPP_EXCEPTIONS
#error "vssshare.hpp misjudged whether exceptions are on"
#endif

// One share is one end: a copy would end it twice. Containers move shares
// only if their moves cannot throw.
static_assert(!std::is_copy_constructible<vssshare::shadow_copy>::value, "a share must not be copied");
static_assert(!std::is_copy_assignable<vssshare::shadow_copy>::value, "a share must not be copied");
static_assert(std::is_nothrow_move_constructible<vssshare::shadow_copy>::value, "moves must not throw");
static_assert(std::is_nothrow_move_assignable<vssshare::shadow_copy>::value, "moves must not throw");
static_assert(std::is_nothrow_default_constructible<vssshare::shadow_copy>::value, "an empty share costs nothing");
static_assert(std::is_error_code_enum<vssshare::errc>::value, "ec == vssshare::errc::... must compile");
static_assert(!std::is_convertible<vssshare::shadow_copy, bool>::value, "only an explicit test of a share");

// The category as this file sees it; the test compares it with its own.
const std::error_category &HeaderStrictCategory() { return vssshare::category(); }

// Never called: it only has to compile without a warning.
long HeaderStrictUse(char letter) {
  vssshare::init();
  vssshare::init(vssshare::mode::open_global);
  std::error_code ec;
  unsigned long cause = 0;
  std::vector<vssshare::shadow_copy> shares;
  shares.push_back(vssshare::shadow_copy::start(letter, ec, &cause));
  shares.emplace_back();
  shares[1] = std::move(shares[0]);
  if (ec == vssshare::errc::other_volume_in_use || ec == std::errc::device_or_resource_busy) return -1;
  std::wstring file = shares[1].path(L"data\\file.db") + shares[1].root();
  ec = shares[1].end();
  ec = shares[1].end(&cause);
  std::string text = vssshare::describe(ec, cause) + ec.category().name() + vssshare::result_code(-5).message();
  vssshare::status_info status = vssshare::status();
  long total = status.count + status.letter + static_cast<long>(file.size() + text.size());
  if (shares[1] || shares[1].active()) total += shares[1].letter();
  ec = vssshare::make_error_code(vssshare::errc::copy_lost);
#if VSSSHARE_HPP_EXCEPTIONS
  try {
    vssshare::shadow_copy copy(letter);
    total += copy.letter();
  } catch (const vssshare::error &e) {
    total += static_cast<long>(e.cause()) + e.code().value();
  } catch (const std::system_error &e) {
    total += e.code().value();
  }
#endif
  return total + ec.value();
}
