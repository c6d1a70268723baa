#ifndef DVM_CORE_CUSTOMER_TEXTS_H_
#define DVM_CORE_CUSTOMER_TEXTS_H_

#include <string>

// The Korean words a customer is shown for each outcome, the one home of
// them for every front end (the console, the kiosk page). Bare texts: the
// console adds its own blank lines and line ends around them.
namespace customer_texts {

// Main menu.
inline constexpr char kGreeting[] = "안녕하세요, Mirel DVM 입니다.";
inline constexpr char kChooseOption[] = "희망하는 옵션을 선택해주세요.";
inline constexpr char kMenuBuy[] = "음료 구매하기";
inline constexpr char kMenuPickup[] = "선결제 한 음료 받아 가기";
inline constexpr char kBadOption[] =
    "옵션을 잘못 입력하셨습니다. 다시 입력해주세요.";

// Purchase.
inline constexpr char kChooseDrink[] =
    "구매하고 싶은 메뉴와 수량을 입력해주세요.";
inline constexpr char kBadMenu[] =
    "메뉴를 잘못 입력하셨습니다. 다시 입력해주세요.";
inline constexpr char kBadCount[] =
    "수량을 잘못 입력하셨습니다. 다시 입력해주세요.";
inline constexpr char kPaymentDone[] = "결제가 완료되었습니다.";
inline constexpr char kNotHere[] = "현재 해당 자판기에서 구매가 불가합니다.";

// Pick-up.
inline constexpr char kEnterCode[] = "선결제 인증코드를 입력해주세요.";
inline constexpr char kHandedOut[] = "선결제 한 음료가 제공되었습니다.";
inline constexpr char kNothingPrepaidHere[] =
    "이 자판기에서 선결제한 음료가 없습니다.";
inline constexpr char kWrongCode[] =
    "인증코드를 잘못 입력하셨습니다. 다시 입력해주세요.";

// "인증코드를 여러 번 잘못 입력하셨습니다. 30초 후에 다시 입력해주세요.":
// the wait of the guessing limit, where a screen tells it.
std::string waitBeforeCodeLine(int seconds);

// The end of a purchase or a pick-up.
inline constexpr char kBackToMain[] = "메인 화면으로 돌아갑니다.";

// "음료 가격 총 3000원 (콜라 (01) 2개 1500원 * 2)": the total, the item as
// listed, the count and the unit price.
std::string priceLine(int total, const std::string& name, int count,
                      int unitPrice);
// "(3, 4) 위치의 자판기에서 구매가 가능합니다."
std::string availableAtLine(int x, int y);
// "요청하신 음료(02)는 현재 재고가 없습니다."
std::string outOfStockLine(const std::string& itemCode);
// "인증코드: aB3dE"
std::string codeLine(const std::string& code);
// "(3, 4) 위치의 자판기에서 인증코드를 입력하면 음료를 받을 수 있습니다."
std::string collectAtLine(int x, int y);

}  // namespace customer_texts

#endif  // DVM_CORE_CUSTOMER_TEXTS_H_
