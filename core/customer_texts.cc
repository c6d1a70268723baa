#include "core/customer_texts.h"

namespace customer_texts {

namespace {

std::string position(int x, int y) {
  return "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
}

}  // namespace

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

std::string waitBeforeCodeLine(int seconds) {
  return "인증코드를 여러 번 잘못 입력하셨습니다. " + std::to_string(seconds) +
         "초 후에 다시 입력해주세요.";
}

std::string collectAtLine(int x, int y) {
  return position(x, y) +
         " 위치의 자판기에서 인증코드를 입력하면 음료를 받을 수 있습니다.";
}

}  // namespace customer_texts
