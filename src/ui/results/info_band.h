// The information band of the results window: a small page from the
// information server, shown as rich text. Whatever the page refers to
// (pictures, style sheets) is never loaded: a remote page must not make the
// program read local files, such as a device that never ends.
#pragma once

#include <QTextBrowser>
#include <string>

class QNetworkAccessManager;

namespace tavrin {

class CInfoBand : public QTextBrowser {
  Q_OBJECT
 public:
  explicit CInfoBand(QWidget* parent = nullptr);
  ~CInfoBand() override;

  // Requests the page of the host for the source; no host, no request.
  void Start(const std::string& host, const std::string& source);
  QString Url() const { return m_url; }
  // The height of as many whole lines of the page's text as fit in room.
  int WholeLinesHeight(int room) const;

  // An empty answer that is not "nothing": on nothing, the document itself
  // would go on to read the file the address names.
  QVariant loadResource(int, const QUrl&) override { return QVariant(QByteArray()); }

 signals:
  // The request ended, with a page or without.
  void Loaded();

 private:
  QString m_url;
  QNetworkAccessManager* m_net = nullptr;
};

}  // namespace tavrin
