#ifndef DVM_DOMAIN_CERTIFICATION_CODE_H_
#define DVM_DOMAIN_CERTIFICATION_CODE_H_

#include <ostream>
#include <string>

// The code that proves a prepayment, redeemable once. Copyable value: a copy
// carries the redeemed flag and is redeemed independently afterwards.
// Not synchronised; its owner serialises redemption.
class CertificationCode {
 public:
  // Generates five characters of [a-zA-Z0-9], each drawn evenly from the
  // system's randomness (std::random_device).
  CertificationCode();
  // Takes `code` as it is, unchecked.
  explicit CertificationCode(std::string code);
  CertificationCode(const CertificationCode& other) = default;
  CertificationCode& operator=(const CertificationCode& other) = default;
  ~CertificationCode() = default;

  // Redeems the code when `text` is exactly the code and it is unredeemed.
  bool markUsed(const std::string& text);

  bool isUsed() const;

  friend std::ostream& operator<<(std::ostream& out,
                                  const CertificationCode& code);

 private:
  std::string code;
  bool used;
};

// Ties a certification code to the number of the machine at which the drinks
// are collected (0 for a code received from another machine). Copyable value.
class Prepayment {
 public:
  explicit Prepayment(int dvmId);
  Prepayment(int dvmId, CertificationCode certificationCode);
  Prepayment(const Prepayment& other) = default;
  Prepayment& operator=(const Prepayment& other) = default;
  ~Prepayment() = default;

  // Redeems the code exactly as CertificationCode::markUsed does.
  bool isCertificationCode(const std::string& text);

  int getDvmId() const;
  const CertificationCode& getCertificationCode() const;

 private:
  int dvmId;
  CertificationCode certificationCode;
};

// A code's length and the characters it is made of.
inline constexpr int kCodeLength = 5;
inline constexpr char kCodeAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Writes the code's text into a string.
std::string codeText(const CertificationCode& code);

// True for exactly five ASCII letters or digits, the form codes are made in.
bool isWellFormedCode(const std::string& text);

#endif  // DVM_DOMAIN_CERTIFICATION_CODE_H_
