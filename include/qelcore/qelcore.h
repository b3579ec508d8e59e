// The whole core layer.
#pragma once

#include <qelcore/Compression.h>
#include <qelcore/Diagnostics.h>
#include <qelcore/FileHelperUtils.h>
#include <qelcore/FileIO.h>
#include <qelcore/Files.h>
#include <qelcore/ImmutableString.h>
#include <qelcore/Memory.h>
#include <qelcore/Strings.h>
#include <qelcore/Threads.h>
