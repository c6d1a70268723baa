#ifndef DVM_DOMAIN_ITEM_H_
#define DVM_DOMAIN_ITEM_H_

#include <string>

// One catalogue entry: a drink's code, display name and unit price in won.
// Items are ordered and identified by code alone. Copyable value.
class Item {
 public:
  Item(std::string code, std::string name, int price);

  // Orders by code only (byte-wise), so a probe with just a code finds the
  // stock entry of that code.
  bool operator<(const Item& other) const;

  // "name (code)", no line end.
  std::string printItem() const;

  // count times price in int arithmetic; callers keep it within range.
  int calculatePrice(int count) const;

  // True when count times price fits in an int, so calculatePrice(count)
  // is exact.
  bool priceFits(int count) const;

  std::string code;
  std::string name;
  int price;
};

// A position on the integer grid. Copyable value.
class Location {
 public:
  Location(int x, int y);

  int getX() const;
  int getY() const;

  // Manhattan distance to `other`; INT_MAX when it does not fit in an int.
  int calculateDistance(Location other) const;

 private:
  int x;
  int y;
};

#endif  // DVM_DOMAIN_ITEM_H_
