// One video frame written as an 8-bit RGBA PNG marked sRGB.
#pragma once

#include <QByteArray>
#include <QString>

#include "backend.h"

// The PNG bytes; empty when the frame is empty.
QByteArray framePng(const tpbk::Frame &frame);
// False with *error set when the file cannot be written.
bool writeFramePng(const tpbk::Frame &frame, const QString &path, QString *error);
