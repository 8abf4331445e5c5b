#pragma once
#include <QFont>

// The forms' face: Tahoma 8 pt (11 pixels at 96 dpi). Where Tahoma is missing a sans face of
// about its width is taken, so captions fit the places laid out for it.
inline QFont UiFont() {
  QFont f;
  f.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                 QStringLiteral("Arimo")});
  f.setStyleHint(QFont::SansSerif);
  f.setPointSize(8);
  return f;
}
