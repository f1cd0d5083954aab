// The HTML list control: hit testing, notifications, keyboard selection and
// check boxes.
#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTest>
#include <QWidget>
#include <vector>

#include "ui/controls/html_list_ctrl.h"

namespace tavrin {
namespace {

// Keeps every notification the list sends, in order; Codes() gives just their codes so a test can
// compare a whole sequence at once.
struct Recorder {
  std::vector<HtmlListNotify> got;
  std::vector<int> Codes() const {
    std::vector<int> c;
    for (auto& n : got) c.push_back(n.code);
    return c;
  }
};

// Each test starts from two items of fixed height 50, so item 0 spans viewport rows 0 to 49 and
// item 1 spans rows 50 to 99.
class HtmlListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_parent.resize(400, 400);
    m_list = new CHTMLListCtrl(&m_parent);
    m_list->Create(&m_parent, QRect(10, 10, 300, 300));
    m_list->SetExtendedStyle(StyleGridLines);
    m_list->InsertItem(QStringLiteral("<b>one</b>"), 0, TextHtml, 50);
    m_list->InsertItem(QStringLiteral("two"), 0, TextPlain, 50);
    m_list->GetItem(0)->data = 11;
    m_list->GetItem(1)->data = 22;
    // Connected before any input, so every notification from the clicks and keys below lands in
    // m_rec.
    QObject::connect(m_list, &CHTMLListCtrl::notify, [this](const HtmlListNotify& n) { m_rec.got.push_back(n); });
    m_parent.show();
    // The hit-test points used in the tests depend on the item rows set up by this layout.
    m_list->LayoutItems();
  }
  QWidget m_parent;
  CHTMLListCtrl* m_list = nullptr;
  Recorder m_rec;
};

TEST_F(HtmlListTest, ClickOnItemAndBelowLastItem) {
  // Row 70 lies in item 1's band (50 to 99), so item 1 is selected and its data 22 and text come
  // with the selection change.
  QTest::mouseClick(m_list->viewport(), Qt::LeftButton, {}, QPoint(50, 70));
  ASSERT_EQ(m_rec.Codes(), (std::vector<int>{NotifyButtonDown, NotifySelChange}));
  EXPECT_EQ(m_rec.got[1].itemId, 1);
  EXPECT_EQ(m_rec.got[1].itemData, 22);
  EXPECT_EQ(m_rec.got[1].itemText, QStringLiteral("two"));
  EXPECT_EQ(m_rec.got[1].idFrom, 123);
  EXPECT_EQ(m_list->GetSelected(), 1);

  m_rec.got.clear();
  // Row 200 is below the last item at 99: the click still notifies, but with no item (id -1, data
  // 0, empty text), and it clears the selection.
  QTest::mouseClick(m_list->viewport(), Qt::LeftButton, {}, QPoint(50, 200));
  ASSERT_EQ(m_rec.Codes(), (std::vector<int>{NotifyButtonDown, NotifySelChange}));
  EXPECT_EQ(m_rec.got[1].itemId, -1);
  EXPECT_EQ(m_rec.got[1].itemData, 0);
  EXPECT_TRUE(m_rec.got[1].itemText.isEmpty());
  EXPECT_EQ(m_list->GetSelected(), -1);
}

TEST_F(HtmlListTest, DoubleAndRightClicks) {
  QTest::mouseDClick(m_list->viewport(), Qt::LeftButton, {}, QPoint(50, 20));
  auto codes = m_rec.Codes();
  ASSERT_FALSE(codes.empty());
  // Only the last notification is checked, because a double-click also sends the events of a
  // press.
  EXPECT_EQ(codes.back(), NotifyDoubleClick);
  EXPECT_EQ(m_rec.got.back().itemId, -1);
  m_rec.got.clear();
  QTest::mouseClick(m_list->viewport(), Qt::RightButton, {}, QPoint(50, 20));
  // A right click sends a single notification, with no press or selection change.
  EXPECT_EQ(m_rec.Codes(), (std::vector<int>{NotifyRightClick}));
}

TEST_F(HtmlListTest, KeyboardSelection) {
  m_list->setFocus();
  QTest::keyClick(m_list, Qt::Key_Down);
  EXPECT_EQ(m_list->GetSelected(), 1);  // none selected: Down takes the last
  QTest::keyClick(m_list, Qt::Key_Down);
  EXPECT_EQ(m_list->GetSelected(), 1);
  QTest::keyClick(m_list, Qt::Key_Up);
  EXPECT_EQ(m_list->GetSelected(), 0);
  QTest::keyClick(m_list, Qt::Key_Up);
  EXPECT_EQ(m_list->GetSelected(), 0);
  // Four keys give four notifications, so a key that cannot move past either end still notifies.
  ASSERT_EQ(m_rec.got.size(), 4u);
  EXPECT_EQ(m_rec.got.back().code, NotifySelChange);
  EXPECT_EQ(m_rec.got.back().itemId, 0);

  // Up with none selected takes the first.
  QTest::mouseClick(m_list->viewport(), Qt::LeftButton, {}, QPoint(50, 250));
  QTest::keyClick(m_list, Qt::Key_Up);
  EXPECT_EQ(m_list->GetSelected(), 0);
}

TEST_F(HtmlListTest, CheckBoxesByMouseAndSpace) {
  m_list->SetExtendedStyle(StyleCheckBoxes | StyleGridLines);
  m_list->LayoutItems();
  // The box lies at left + 3 .. 18 around the vertical middle.
  QTest::mouseClick(m_list->viewport(), Qt::LeftButton, {}, QPoint(8, 25));
  ASSERT_EQ(m_rec.Codes(), (std::vector<int>{NotifyButtonDown, NotifyCheckChange, NotifySelChange}));
  EXPECT_EQ(m_rec.got[1].checked, 1);
  EXPECT_EQ(m_list->GetItem(0)->checked, 1);
  // A click on the text selects without toggling.
  m_rec.got.clear();
  QTest::mouseClick(m_list->viewport(), Qt::LeftButton, {}, QPoint(100, 25));
  EXPECT_EQ(m_rec.Codes(), (std::vector<int>{NotifyButtonDown, NotifySelChange}));
  EXPECT_EQ(m_list->GetItem(0)->checked, 1);
  m_rec.got.clear();
  // Space toggles the check of the selected item 0, sending only a check change.
  QTest::keyClick(m_list, Qt::Key_Space);
  EXPECT_EQ(m_rec.Codes(), (std::vector<int>{NotifyCheckChange}));
  EXPECT_EQ(m_list->GetItem(0)->checked, 0);
}

TEST_F(HtmlListTest, HeightsScrollingAndRenumbering) {
  // Two items of 50 give a total height of 100.
  EXPECT_EQ(m_list->GetTotalHeight(), 100);
  // Computed heights: measured text + 10.
  const int id = m_list->InsertItem(QStringLiteral("a<br>b"), 0, TextHtml, 0);
  EXPECT_EQ(id, 2);
  EXPECT_GT(m_list->GetItem(2)->height, 10);
  EXPECT_FALSE(m_list->GetItem(2)->fixedHeight);
  for (int i = 0; i < 20; ++i) m_list->InsertItem(QStringLiteral("filler"), 0, TextPlain, 50);
  EXPECT_GT(m_list->verticalScrollBar()->maximum(), 0);
  // Item 22 is the last item; making it visible scrolls to the very bottom, total height minus
  // viewport height.
  m_list->EnsureVisible(22);
  const int pos = m_list->ScrollPos();
  EXPECT_EQ(pos, m_list->GetTotalHeight() - m_list->viewport()->height());
  m_list->EnsureVisible(0);
  EXPECT_EQ(m_list->ScrollPos(), 0);
  m_list->DeleteAllItems();
  EXPECT_EQ(m_list->GetItemCount(), 0);
  EXPECT_EQ(m_list->GetTotalHeight(), 0);
  // After DeleteAllItems, item ids start again from 0.
  EXPECT_EQ(m_list->InsertItem(QStringLiteral("x"), 0, TextPlain, 20), 0);
}

}  // namespace
}  // namespace tavrin
