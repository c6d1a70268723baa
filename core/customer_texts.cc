/*
 * Builds the Korean customer lines that carry values, by joining fixed words with the numbers and
 * names passed in. position() gives the lines that name a spot the same "(x, y)" form, and
 * qrText() builds on whereLine(). Arguments go in unchecked, and no line break is added at the
 * end.
 */
#include "core/customer_texts.h"

namespace customer_texts {

namespace {

std::string position(int x, int y) {
  return "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
}

}  // namespace

// `total` is printed as passed, not worked out from count and unitPrice, so the caller must keep
// them in agreement.
std::string priceLine(int total, const std::string& name, int count,
                      int unitPrice) {
  return "음료 가격 총 " + std::to_string(total) + "원 (" + name + " " +
         std::to_string(count) + "개 " + std::to_string(unitPrice) + "원 * " +
         std::to_string(count) + ")";
}

std::string availableAtLine(int x, int y) {
  return position(x, y) + " 위치의 자판기에서 구매가 가능합니다.";
}

std::string outOfStockLine(const std::string& itemCode) {
  return "요청하신 음료(" + itemCode + ")는 현재 재고가 없습니다.";
}

std::string codeLine(const std::string& code) { return "인증코드: " + code; }

std::string collectAtLine(int x, int y) {
  return position(x, y) +
         " 위치의 자판기에서 인증코드를 입력하면 음료를 받을 수 있습니다.";
}

namespace kiosk {

std::string handedOutLine(const std::string& item, int units) {
  return item + " " + std::to_string(units) + "개를 받으세요.";
}

std::string whereLine(int x, int y, const std::string& place) {
  // An empty place drops the separator too.
  return position(x, y) + " 위치" + (place.empty() ? "" : " · " + place);
}

std::string qrText(const std::string& code, int machine, int x, int y,
                   const std::string& place) {
  return "DVM 선결제 인증코드: " + code +
         "\n받는 곳: " + std::to_string(machine) + "번 자판기, " +
         whereLine(x, y, place) +
         "\n그 자판기에서 인증코드를 입력하면 음료를 받을 수 있습니다.";
}

}  // namespace kiosk

}  // namespace customer_texts
