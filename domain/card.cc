/*
 * Stores a card number unchecked and tests its form on request, with one pattern compiled at first
 * use.
 */
#include "domain/card.h"

#include <regex>
#include <utility>

Card::Card(std::string cardNumber) : cardNumber(std::move(cardNumber)) {}

bool Card::isValid() const {
  static const std::regex kPattern("^[0-9]{4}-[A-Za-z]{4}$");
  return std::regex_match(cardNumber, kPattern);
}
