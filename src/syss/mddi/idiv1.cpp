// idiv1_: integer division truncating toward zero.
#include <climits>

#include "syss/mddi/fpinit.h"

void idiv1_(const int& a, const int& b, int& quotient, int& remainder) {
  if (b == 0) {  // no trap: the caller gets nothing divided
    quotient = 0;
    remainder = a;
    return;
  }
  if (a == INT_MIN && b == -1) {  // the one quotient that does not fit
    quotient = INT_MIN;
    remainder = 0;
    return;
  }
  quotient = a / b;
  remainder = a % b;
}
