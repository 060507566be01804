#pragma once
// UTF-16 text between the records (std::u16string) and the widgets (QString).

#include <QString>

#include <string>
#include <string_view>

inline QString ToQ(std::u16string_view s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }
inline std::u16string ToU(const QString& s) { return s.toStdU16String(); }
