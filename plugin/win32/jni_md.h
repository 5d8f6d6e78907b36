// The machine-dependent part of the JNI header for 32-bit Windows, written for this project's
// Windows build: the JDK on the build machine is Linux's, and its platform-independent jni.h
// includes "jni_md.h" for exactly these definitions. The build puts this folder ahead of the
// JDK's include folder, for the Windows build only.
#pragma once

// A 32-bit Windows JVM finds a native method by its plain name (or _name@N) and calls it with
// __stdcall; the DLL is linked with --kill-at so that the plain name is what it exports.
#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

// The three machine types: 32, 64 and 8 bits, as on every 32-bit Windows JVM. jint is int
// rather than long (both are 32 bits on Windows, so the ABI is the same), which keeps the
// plug-in's sources type-identical with the Linux build.
typedef int jint;
typedef long long jlong;
typedef signed char jbyte;
