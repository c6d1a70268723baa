/*
 * Implements catalogue items, ordered by code and priced by multiplication, and grid positions
 * with a distance. Range checks are done in long long, so the checks themselves do not overflow.
 */
#include "domain/item.h"

#include <climits>
#include <cstdlib>
#include <limits>
#include <utility>

Item::Item(std::string code, std::string name, int price)
    : code(std::move(code)), name(std::move(name)), price(price) {}

bool Item::operator<(const Item& other) const { return code < other.code; }

std::string Item::printItem() const { return name + " (" + code + ")"; }

int Item::calculatePrice(int count) const { return count * price; }

Location::Location(int x, int y) : x(x), y(y) {}

int Location::getX() const { return x; }

int Location::getY() const { return y; }

int Location::calculateDistance(Location other) const {
  // Widening before the subtraction matters: INT_MAX - INT_MIN is 4294967295, which an int cannot
  // hold.
  const long long distance = std::llabs(static_cast<long long>(x) - other.x) +
                             std::llabs(static_cast<long long>(y) - other.y);
  return distance > INT_MAX ? INT_MAX : static_cast<int>(distance);
}

bool Item::priceFits(int count) const {
  // At price 1500, a count of 1431655 gives 2147482500 and fits; one more gives 2147484000 and
  // does not.
  const long long total = static_cast<long long>(price) * count;
  return total >= std::numeric_limits<int>::min() &&
         total <= std::numeric_limits<int>::max();
}
