// One video frame written as an 8-bit RGBA PNG marked sRGB, shaped as it is shown.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include "backend.h"

// The picture as the window shows it: in its display shape (sample aspect applied) and turned
// upright; a null image when the frame is empty.
QImage shownImage(const tpbk::Frame &frame);
// The PNG bytes of that picture; empty when the frame is empty.
QByteArray framePng(const tpbk::Frame &frame);
// False with *error set when the file cannot be written.
bool writeFramePng(const tpbk::Frame &frame, const QString &path, QString *error);
