#include "domain/certification_code.h"

#include <random>
#include <sstream>
#include <utility>

namespace {

constexpr int kAlphabetSize = sizeof(kCodeAlphabet) - 1;

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

}  // namespace

CertificationCode::CertificationCode() : used(false) {
  // The code is what lets its holder collect the drinks, so it is drawn
  // from the system's randomness: a generator seeded from the clock would
  // let anyone who knows roughly when a code was made work it out, and
  // would give two codes made in the same tick the same text.
  std::random_device generator;
  std::uniform_int_distribution<int> index(0, kAlphabetSize - 1);
  code.clear();
  for (int i = 0; i < kCodeLength; ++i)
    code.push_back(kCodeAlphabet[index(generator)]);
}

CertificationCode::CertificationCode(std::string code)
    : code(std::move(code)), used(false) {}

bool CertificationCode::markUsed(const std::string& text) {
  // The flag is tested first, so a redeemed code refuses even its own text. A wrong text returns
  // before the flag is touched and uses nothing up.
  if (used) return false;
  if (text != code) return false;
  used = true;
  return true;
}

bool CertificationCode::isUsed() const { return used; }

std::ostream& operator<<(std::ostream& out, const CertificationCode& code) {
  return out << code.code;
}

Prepayment::Prepayment(int dvmId) : dvmId(dvmId), certificationCode() {}

Prepayment::Prepayment(int dvmId, CertificationCode certificationCode)
    : dvmId(dvmId), certificationCode(std::move(certificationCode)) {}

// Despite reading like a query, this changes state: a match redeems the code, so a second
// identical call returns false.
bool Prepayment::isCertificationCode(const std::string& text) {
  return certificationCode.markUsed(text);
}

int Prepayment::getDvmId() const { return dvmId; }

const CertificationCode& Prepayment::getCertificationCode() const {
  return certificationCode;
}

std::string codeText(const CertificationCode& code) {
  std::ostringstream out;
  out << code;
  return out.str();
}

bool isWellFormedCode(const std::string& text) {
  if (text.size() != kCodeLength) return false;
  for (char c : text) {
    // Explicit ranges keep the test independent of the locale and reject bytes of multi-byte
    // characters.
    if (!isAsciiAlnum(c)) return false;
  }
  return true;
}
