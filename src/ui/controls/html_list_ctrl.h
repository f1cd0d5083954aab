// An owner-drawn, vertically scrolling list whose items are blocks of text of
// varying height: plain text, one line shortened to fit, or a small subset of
// HTML drawn by DrawHtmlText (html_text.h). Items may carry a picture and a
// check box; the control tells its owner about clicks through the notify
// signal.
#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>
#include <list>
#include <map>
#include <memory>

#include "ui/controls/html_text.h"
#include "ui/controls/image_list.h"

class QPainter;

namespace tavrin {

enum HtmlTextStyle { TextHtml = 1, TextPlain = 2, TextSingleLine = 3 };
enum HtmlListStyle { StyleCheckBoxes = 1, StyleGridLines = 2, StyleImages = 4 };
enum HtmlListNotifyCode {
  NotifySelChange = 1,
  NotifyButtonDown = 2,
  NotifyRightClick = 3,
  NotifyDoubleClick = 4,
  NotifyCheckChange = 5,
};

struct HTMLLIST_ITEM {
  int id = -1;
  int height = 0;
  int textStyle = TextPlain;
  QString text;
  int data = 0;
  QRect rect;
  int checked = 0;
  bool fixedHeight = false;
  int image = 0;
};

struct HtmlListNotify {
  int code = 0;
  int idFrom = 0;
  int itemId = -1;
  QString itemText;
  int itemData = 0;
  int checked = 0;
};

// Draws into an off-screen pixmap the size of the area being painted and
// copies it to the target when it goes out of scope, so a repaint never
// flickers.
class MyCMemDC {
 public:
  MyCMemDC(QPainter& target, const QRect& clip);
  ~MyCMemDC();
  QPainter& painter() { return *m_painter; }
  const QRect& rect() const { return m_rect; }

 private:
  QPainter& m_targetDC;
  QRect m_rect;
  QPixmap m_bitmap;
  std::unique_ptr<QPainter> m_painter;
};

class CHTMLListCtrl : public QAbstractScrollArea {
  Q_OBJECT
 public:
  static constexpr int kControlId = 123;

  explicit CHTMLListCtrl(QWidget* parent = nullptr);
  ~CHTMLListCtrl() override;

  // Places the control at rect (parent client pixels) and shows it.
  bool Create(QWidget* parent, const QRect& rect);

  int InsertItem(const QString& text, int image = 0, int textStyle = TextPlain, int height = 0);
  HTMLLIST_ITEM* GetItem(int id);
  void SetImageList(const CImageList* list) { m_imageList = list; }
  void SetExtendedStyle(int style);
  int GetExtendedStyle() const { return m_style; }
  void DeleteAllItems();
  int GetItemCount() const { return m_itemCount; }
  int GetSelected() const { return m_selected; }
  // Highlights the item at a position (-1: none) without telling the owner.
  void SetSelected(int position);
  int GetTotalHeight() const { return m_totalHeight; }
  int ScrollPos() const;
  void EnsureVisible(int position);
  const QFont& Font() const { return m_font; }
  // Places every item's rect where the next paint will draw it.
  void LayoutItems();

  virtual void DrawItem(QPainter& dc, const QRect& itemRect, HTMLLIST_ITEM* item, bool selected);

 signals:
  void notify(const tavrin::HtmlListNotify& n);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  int CalculateItemHeight(const QString& text, int textStyle, int image, int width) const;
  void RecalculateItems();
  void UpdateScrollRange();
  void Send(int code, const HTMLLIST_ITEM* item);
  void OnScrollAction(int action);

  std::list<std::unique_ptr<HTMLLIST_ITEM>> m_items;
  std::map<int, HTMLLIST_ITEM*> m_itemsById;
  int m_itemCount = 0;
  int m_controlId = kControlId;
  int m_totalHeight = 0;
  int m_width = 0, m_height = 0;
  QFont m_font;
  QColor m_selectedColor{214, 236, 255};  // pale, so coloured text stays legible on it
  int m_selected = -1;
  bool m_hasFocus = false;
  int m_style = 0;
  CImageList m_checkImages{QSize(16, 16)};
  const CImageList* m_imageList = nullptr;
};

}  // namespace tavrin
