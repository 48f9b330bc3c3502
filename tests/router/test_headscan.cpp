// The header-block look-ups: "Return-receipt-to:" (first word, any case, rest of its first line
// after blanks, at most 200 characters, header block only) and the count of "Received:" lines
// (continuations not counted, nothing after the empty line).
#include <gtest/gtest.h>

#include <string>

#include "server/router/router.h"

TEST(RouterHeadScan, ReturnReceiptTo) {
  struct Case {
    std::string head;
    std::string want;
  } cases[] = {
      {"Subject: x\r\nReturn-receipt-to: a@b.example\r\n\r\nbody", "a@b.example"},
      {"RETURN-RECEIPT-TO:\t \tc@d\r\n\r\n", "c@d"},
      {"Subject: x\r\n\r\nReturn-receipt-to: late@b\r\n", ""},  // in the body
      {"Return-receipt-tox: no@b\r\n\r\n", ""},
      {"X: y\r\n Return-receipt-to: cont@b\r\n\r\n", ""},  // a continuation line
      {"Return-receipt-to: first@b\r\n  more\r\nReturn-receipt-to: second@b\r\n\r\n", "first@b"},
      {"Return-receipt-to: " + std::string(300, 'r') + "\r\n\r\n", std::string(200, 'r')},
      {"Return-receipt-to: lf@b\n\nx", "lf@b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FindReturnReceiptIn(c.head.data(), c.head.size()), c.want) << c.head;
}

TEST(RouterHeadScan, ReceivedLines) {
  struct Case {
    std::string head;
    int want;
  } cases[] = {
      {"", 0},
      {"Received: from a by b\r\n    (x); now\r\nreceived: by c\r\nSubject: s\r\n\r\n", 2},
      {"Received: a\r\n\r\nReceived: in the body\r\n", 1},
      {"X-Received: a\r\nReceivedx: b\r\n\r\n", 0},
      {"Received:\r\nReceived:\r\nReceived:", 3},  // cut off without an end
  };
  for (const auto& c : cases)
    EXPECT_EQ(CountReceivedLinesIn(c.head.data(), c.head.size()), c.want) << c.head;
}
