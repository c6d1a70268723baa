#ifndef DVM_DOMAIN_CARD_H_
#define DVM_DOMAIN_CARD_H_

#include <string>

// A payment card number and the test of its form. Copyable value.
class Card {
 public:
  explicit Card(std::string cardNumber);

  // True when the whole number is four ASCII digits, "-", four ASCII letters.
  bool isValid() const;

 private:
  std::string cardNumber;
};

#endif  // DVM_DOMAIN_CARD_H_
