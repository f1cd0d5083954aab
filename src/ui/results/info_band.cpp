#include "ui/results/info_band.h"

#include <algorithm>

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "ui/results/info_url.h"

namespace tavrin {

namespace {
constexpr int kInfoBandMargin = 2;
constexpr qint64 kInfoPageLimit = 1 << 20;  // the band shows a small page; more is not read
}  // namespace

CInfoBand::CInfoBand(QWidget* parent) : QTextBrowser(parent) {
  setObjectName(QStringLiteral("browser1004"));
  setFrameShape(QFrame::NoFrame);
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; }"));
  // Lines of one height, so the window can give the band whole lines only.
  document()->setDefaultStyleSheet(
      QStringLiteral("p, div, ul, ol, li, h1, h2, h3, h4, table { margin-top: 0; margin-bottom: 0; }"));
  document()->setDocumentMargin(kInfoBandMargin);
}

int CInfoBand::WholeLinesHeight(int room) const {
  const int line = QFontMetrics(font()).lineSpacing();
  const int lines = std::max(1, (room - 2 * kInfoBandMargin) / line);
  return lines * line + 2 * kInfoBandMargin;
}

CInfoBand::~CInfoBand() {
  // A reply aborted as the manager goes must not reach this half-destroyed band.
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
}

void CInfoBand::Start(const std::string& host, const std::string& source) {
  m_url = QString::fromStdString(BuildInfoUrl(host, source));
  if (m_url.isEmpty()) return;  // no host set: nothing is requested
  if (!m_net) m_net = new QNetworkAccessManager(this);
  QNetworkRequest request{QUrl(m_url, QUrl::StrictMode)};
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setTransferTimeout(15000);
  QNetworkReply* reply = m_net->get(request);
  // A page larger than the band can use is not read to its end.
  connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    if (received > kInfoPageLimit) reply->abort();
  });
  connect(reply, &QNetworkReply::finished, this, [this, reply] {
    reply->deleteLater();
    if (reply->error() == QNetworkReply::NoError) setHtml(QString::fromUtf8(reply->read(kInfoPageLimit)));
    emit Loaded();
  });
}

}  // namespace tavrin
