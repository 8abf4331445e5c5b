// Draws the application icon (48 x 48) and the refresh pictures (15 x 15, normal and disabled)
// of the settings dialog. Build the target seedflash-make-icons and run it with the output
// folder as its argument (default: the current folder).
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>
#include <cstdio>

namespace {

// An arc of the circle around c with radius r from angle a0 to a1 (degrees, counter-clockwise,
// 0 at three o'clock) ending in an arrow head that points along the direction of travel.
void ArcArrow(QPainter& p, QPointF c, double r, double a0, double a1, double width, double head, const QColor& col) {
  QPen pen(col, width, Qt::SolidLine, Qt::FlatCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
  // Leave room for the head at the end of the arc.
  const double headDeg = qRadiansToDegrees(head * 0.8 / r);
  p.drawArc(box, qRound(a0 * 16), qRound((a1 - a0 - headDeg) * 16));

  const double end = qDegreesToRadians(a1);
  const double base = qDegreesToRadians(a1 - headDeg);
  // Points in screen coordinates (y grows downwards).
  auto at = [&](double ang, double rad) { return QPointF(c.x() + rad * qCos(ang), c.y() - rad * qSin(ang)); };
  QPainterPath tri;
  tri.moveTo(at(end, r));
  tri.lineTo(at(base, r + head * 0.75));
  tri.lineTo(at(base, r - head * 0.75));
  tri.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(col);
  p.drawPath(tri);
}

QImage Refresh(const QColor& col) {
  QImage img(15, 15, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF c(7.5, 7.5);
  ArcArrow(p, c, 4.6, 30, 190, 1.7, 3.4, col);
  ArcArrow(p, c, 4.6, 210, 370, 1.7, 3.4, col);
  return img;
}

QImage AppIcon() {
  QImage img(48, 48, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);

  // Body of the sensor: a rounded block in steel blue.
  QLinearGradient body(0, 2, 0, 46);
  body.setColorAt(0, QColor(70, 120, 180));
  body.setColorAt(1, QColor(30, 60, 110));
  p.setPen(QPen(QColor(20, 40, 80), 1.5));
  p.setBrush(body);
  p.drawRoundedRect(QRectF(3, 3, 42, 42), 8, 8);

  // The seed channel through the sensor.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(230, 236, 244));
  p.drawRoundedRect(QRectF(9, 6, 14, 36), 5, 5);

  // Seeds falling through the channel.
  const QColor seed(214, 160, 50), seedEdge(140, 95, 20);
  for (int i = 0; i < 3; ++i) {
    p.save();
    p.translate(16, 12 + i * 11);
    p.rotate(i % 2 ? 25 : -25);
    QRadialGradient g(QPointF(-1, -1.5), 5);
    g.setColorAt(0, QColor(250, 215, 120));
    g.setColorAt(1, seed);
    p.setPen(QPen(seedEdge, 0.8));
    p.setBrush(g);
    p.drawEllipse(QRectF(-3, -4.5, 6, 9));
    p.restore();
  }

  // The light beam of the optical gate.
  p.setPen(QPen(QColor(255, 80, 60, 200), 1.6, Qt::DashLine));
  p.drawLine(QPointF(7, 25), QPointF(25, 25));

  // A green download arrow: new firmware going in.
  QPainterPath arrow;
  arrow.moveTo(31, 8);
  arrow.lineTo(39, 8);
  arrow.lineTo(39, 24);
  arrow.lineTo(44, 24);
  arrow.lineTo(35, 35);
  arrow.lineTo(26, 24);
  arrow.lineTo(31, 24);
  arrow.closeSubpath();
  p.setPen(QPen(QColor(15, 80, 15), 1.2));
  QLinearGradient ag(0, 8, 0, 35);
  ag.setColorAt(0, QColor(120, 220, 90));
  ag.setColorAt(1, QColor(40, 150, 40));
  p.setBrush(ag);
  p.drawPath(arrow);

  // Contacts of a chip under the arrow.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(40, 40, 40));
  p.drawRect(QRectF(27, 37, 16, 5));
  p.setBrush(QColor(220, 220, 220));
  for (int i = 0; i < 4; ++i) p.drawRect(QRectF(28.5 + i * 4, 42, 1.6, 2));
  return img;
}

bool Save(const QImage& img, const QString& dir, const char* name) {
  const QString path = QDir(dir).filePath(QString::fromLatin1(name));
  if (!img.convertToFormat(QImage::Format_ARGB32).save(path, "PNG")) {
    std::fprintf(stderr, "make_icons: cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("make_icons: wrote %s\n", qPrintable(path));
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  bool ok = Save(AppIcon(), dir, "seedflash.png");
  ok = Save(Refresh(QColor(0, 150, 0)), dir, "refresh.png") && ok;
  ok = Save(Refresh(QColor(150, 150, 150)), dir, "refresh_disabled.png") && ok;
  return ok ? 0 : 1;
}
