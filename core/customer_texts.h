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

// The kiosk page's own words: its buttons and headings, and what it says
// where the console keeps its original lines. {seconds} is filled in by
// the page.
namespace kiosk {
inline constexpr char kToStart[] = "처음으로";
inline constexpr char kBuy[] = "구매";
inline constexpr char kConfirm[] = "확인";
inline constexpr char kErase[] = "지우기";
inline constexpr char kCount[] = "수량";
inline constexpr char kLess[] = "빼기";
inline constexpr char kMore[] = "더하기";
inline constexpr char kSoldOutHere[] = "이 자판기 품절";
inline constexpr char kChecking[] = "다른 자판기에 확인하는 중입니다";
inline constexpr char kWaitUpTo[] = "최대 {seconds}초";
inline constexpr char kReconnecting[] = "연결 중입니다…";
inline constexpr char kLostDuringPurchase[] =
    "자판기와 연결이 끊겼습니다. 다시 연결되면 구매 결과를 알려 드립니다.";
inline constexpr char kCodeCountdown[] =
    "{seconds}초 뒤 처음 화면으로 돌아갑니다. 인증코드를 꼭 적어 두세요.";
inline constexpr char kWaitToRetry[] =
    "잘못된 인증코드가 여러 번 입력되었습니다. {seconds}초 뒤에 다시 입력해 "
    "주세요.";

// Why a purchase ended without a sale, and what the customer can do.
inline constexpr char kNothingPaid[] = "결제되지 않았습니다.";
inline constexpr char kPrepaymentRefused[] =
    "다른 자판기가 선결제를 받지 않았습니다.";
inline constexpr char kPrepaymentFailed[] =
    "다른 자판기와 연결되지 않아 선결제를 하지 못했습니다.";
inline constexpr char kOrderFailed[] = "주문을 처리하지 못했습니다.";
inline constexpr char kNotListed[] =
    "이 자판기에서는 선결제할 수 없는 음료입니다.";
inline constexpr char kTryFewer[] =
    "수량을 줄이거나 다른 음료를 골라 다시 시도해 주세요.";
inline constexpr char kTryLater[] = "잠시 후 다시 시도해 주세요.";
inline constexpr char kTryAnother[] = "다른 음료를 골라 주세요.";
inline constexpr char kAttemptUnknown[] = "이 구매는 완료되지 않았습니다.";

// "콜라 (01) 2개를 받으세요.": the drink and the count handed out.
std::string handedOutLine(const std::string& item, int units);
// "(3, 4) 위치 · 3층 로비": a machine's position and, when it has one, its
// place.
std::string whereLine(int x, int y, const std::string& place);
// What a phone shows for the QR code of a prepaid code: the code, the
// machine and where it is.
std::string qrText(const std::string& code, int machine, int x, int y,
                   const std::string& place);
}  // namespace kiosk

}  // namespace customer_texts

#endif  // DVM_CORE_CUSTOMER_TEXTS_H_
