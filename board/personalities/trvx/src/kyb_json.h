// Reading values of the KYB settings file (Qt5Core's JSON): a number that is
// not a whole 32-bit number counts as 0, a value of another type as 0 or an
// empty text.
#pragma once

#include <climits>
#include <cmath>
#include <string>

#include <QJsonValue>
#include <QString>

inline int kyb_json_int(const QJsonValue& v) {
  if (!v.isDouble()) return 0;
  const double d = v.toDouble();
  if (!std::isfinite(d) || d != std::trunc(d) || d < INT_MIN || d > INT_MAX) return 0;
  return static_cast<int>(d);
}

// Texts are taken as UTF-8.
inline std::string kyb_json_text(const QJsonValue& v) { return v.isString() ? v.toString().toStdString() : ""; }
