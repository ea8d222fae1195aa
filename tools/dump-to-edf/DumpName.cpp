// DumpName.cpp: parsing dump file names and rates.
#include "tools/dump-to-edf/DumpName.h"

#include <cctype>
#include <cmath>
#include <numeric>

namespace dump2edf {

namespace {

// Rates above this are refused: no channel of a data server comes near it, and it keeps every
// product of the record arithmetic far inside 64 bits.
constexpr std::int64_t kMaxRateNumerator = 1'000'000'000;
constexpr std::int64_t kMaxRateDenominator = 1'000'000;

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Digits to a number, nothing past limit.
std::optional<std::int64_t> DigitsValue(std::string_view digits, std::int64_t limit) {
  if (!AllDigits(digits)) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

std::optional<Rate> Reduced(std::int64_t num, std::int64_t den) {
  if (num <= 0 || den <= 0) return std::nullopt;
  const std::int64_t g = std::gcd(num, den);
  return Rate{num / g, den / g};
}

// "I.F" with any number of decimals, as a fraction.
std::optional<Rate> DecimalRate(std::string_view text) {
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == text.npos ? "" : text.substr(point + 1);
  if (point != text.npos && fraction.empty()) return std::nullopt;
  if (fraction.size() > 6) return std::nullopt;
  std::int64_t den = 1;
  for (size_t i = 0; i < fraction.size(); ++i) den *= 10;
  const auto w = DigitsValue(whole, kMaxRateNumerator);
  const auto f = fraction.empty() ? std::optional<std::int64_t>(0) : DigitsValue(fraction, den);
  if (!w || !f || *w > kMaxRateNumerator / den) return std::nullopt;
  return Reduced(*w * den + *f, den);
}

}  // namespace

std::string Rate::Text() const {
  if (den == 1) return std::to_string(num);
  if (den == 2) return std::to_string(num / 2) + ".5";
  return std::to_string(num) + "/" + std::to_string(den);
}

bool operator==(const Rate& a, const Rate& b) { return a.num == b.num && a.den == b.den; }

std::optional<Rate> RateOfValue(double rate, std::int64_t maxDen) {
  if (!(rate > 0) || rate > double(kMaxRateNumerator)) return std::nullopt;
  for (std::int64_t den = 1; den <= maxDen; ++den) {
    const double num = std::round(rate * double(den));
    if (num >= 1 && std::fabs(num / double(den) - rate) <= rate * 1e-9) {
      return Reduced(std::int64_t(num), den);
    }
  }
  return std::nullopt;
}

bool IsConnectStamp(std::string_view s) {
  if (s.size() != 15 || s[8] != '_' || !AllDigits(s.substr(0, 8)) || !AllDigits(s.substr(9))) {
    return false;
  }
  auto num = [&](size_t at, size_t n) { return std::stoi(std::string(s.substr(at, n))); };
  const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  const int hour = num(9, 2), minute = num(11, 2), second = num(13, 2);
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  return hour < 24 && minute < 60 && second < 60;
}

std::optional<DumpName> ParseDumpFileName(std::string_view file, std::string* why) {
  auto fail = [&](const char* reason) {
    if (why) *why = reason;
    return std::nullopt;
  };
  constexpr std::string_view kExtension = ".txt";
  if (file.size() < kExtension.size() ||
      file.substr(file.size() - kExtension.size()) != kExtension) {
    return fail("it does not end in .txt");
  }
  if (file.empty() || file[0] != ',') return fail("it does not begin with a comma");
  std::string_view body = file.substr(1, file.size() - 1 - kExtension.size());

  // From the right: the stamp, then the rate.
  const size_t stampDash = body.rfind('-');
  if (stampDash == body.npos) return fail("it has no '-' before the stamp");
  DumpName parsed;
  parsed.stamp = std::string(body.substr(stampDash + 1));
  if (!parsed.stamp.empty() && !IsConnectStamp(parsed.stamp)) {
    return fail("its stamp is not a date and time YYYYMMDD_HHMMSS");
  }
  body = body.substr(0, stampDash);
  const size_t rateDash = body.rfind('-');
  if (rateDash == body.npos) return fail("it has no '-' before the rate");
  parsed.rateText = std::string(body.substr(rateDash + 1));
  const std::string_view& rateText = parsed.rateText;
  const size_t point = rateText.find('.');
  if (point == rateText.npos || point + 2 != rateText.size() ||
      !AllDigits(rateText.substr(0, point)) || !AllDigits(rateText.substr(point + 1))) {
    return fail("its rate is not a number with one decimal");
  }
  if (rateText.find_first_not_of("0.") == rateText.npos) {
    // A rate below 0.05 Hz: still a dump file, of a rate that has to be given.
    parsed.rate = Rate{0, 1};
    parsed.rateExact = false;
  } else {
    const auto rate = DecimalRate(rateText);
    if (!rate) return fail("its rate is too high");
    parsed.rate = *rate;
    const char decimal = rateText.back();
    parsed.rateExact = decimal == '0' || decimal == '5';
  }
  body = body.substr(0, rateDash);

  // From the left: the id, without sign or leading zeros, 0 to 99.
  const size_t idDash = body.find('-');
  if (idDash == body.npos) return fail("it has no '-' after the id");
  const std::string_view idText = body.substr(0, idDash);
  const auto id = DigitsValue(idText, 99);
  if (!id || (idText.size() > 1 && idText[0] == '0')) return fail("its id is not a number 0 to 99");
  parsed.id = static_cast<int>(*id);
  parsed.name = std::string(body.substr(idDash + 1));
  return parsed;
}

std::optional<Rate> ParseExactRate(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == text.npos) return DecimalRate(text);
  const auto num = DigitsValue(text.substr(0, slash), kMaxRateNumerator);
  const auto den = DigitsValue(text.substr(slash + 1), kMaxRateDenominator);
  if (!num || !den) return std::nullopt;
  return Reduced(*num, *den);
}

}  // namespace dump2edf
