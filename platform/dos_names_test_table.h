// What a real dosemu2 (2.0pre9, LANG=C.UTF-8, LFN off) showed for host names, each alone in
// a folder: the host name in UTF-8, the name DOS showed in CP437 bytes. Shared by the tests
// of the names and of the directory search.
#pragma once

#include <string>
#include <vector>

namespace platform::testing {

struct MeasuredName {
  std::string host;
  std::string shown;
};

inline const std::vector<MeasuredName>& MeasuredNames() {
  static const std::vector<MeasuredName> names = {
      {"longarchive.zip", "LONGA~6B.ZIP"},
      {"My File.zip", "MYFIL~BK.ZIP"},
      {"a.b.c.zip", "ABC~$I.ZIP"},
      {"PLAIN.ZIP", "PLAIN.ZIP"},
      {"lower.zip", "LOWER.ZIP"},
      {"Case.zip", "CASE.ZIP"},
      {"case.zip", "CASE.ZIP"},
      {"CASE.ZIP", "CASE.ZIP"},
      {"MiXeD.Zip", "MIXED.ZIP"},
      {".hidden.zip", "HIDDE~RV.ZIP"},
      {"verylongname.zi", "VERYL~D#.ZI"},
      {"name.zip2", "NAME~HH.ZIP"},
      {"x y.zip", "XY~B3.ZIP"},
      {"tab.zip.", "TABZI~AW"},
      {"Long Archive Name.zip", "LONGA~VU.ZIP"},
      {"SPACE TRAILER .zip", "SPACE~ES.ZIP"},
      {"release_2024_final.zip", "RELEA~O2.ZIP"},
      {"another-long-name.ZIP", "ANOTH~HQ.ZIP"},
      {"foo.zip", "FOO.ZIP"},
      {"Foo.Zip", "FOO.ZIP"},
      {"FOO.ZIP", "FOO.ZIP"},
      {"A+B.ZIP", "AB~JJ.ZIP"},
      {"a,b.zip", "AB~A3.ZIP"},
      {"semi;colon.zip", "SEMIC~H5.ZIP"},
      {"eq=sign.zip", "EQSIG~LY.ZIP"},
      {"br[1].zip", "BR1~X@.ZIP"},
      {"ABCDEFGHI.ZIP", "ABCDE~_3.ZIP"},
      {"abcdefgh.zipx", "ABCDE~-7.ZIP"},
      {"UPPERLONGNAME.ZIP", "UPPER~M1.ZIP"},
      {"x.ZiP", "X.ZIP"},
      {"no_ext_long_name", "NO_EX~F9"},
      {"sharedlongprefix_01.zip", "SHARE~VA.ZIP"},
      {"sharedlongprefix_02.zip", "SHARE~VI.ZIP"},
      {"sharedlongprefix_03.zip", "SHARE~VQ.ZIP"},
      {"sharedlongprefix_04.zip", "SHARE~VY.ZIP"},
      {"sharedlongprefix_05.zip", "SHARE~V%.ZIP"},
      {"sharedlongprefix_06.zip", "SHARE~W7.ZIP"},
      {"sharedlongprefix_07.zip", "SHARE~WF.ZIP"},
      {"sharedlongprefix_08.zip", "SHARE~TO.ZIP"},
      {"sharedlongprefix_09.zip", "SHARE~TW.ZIP"},
      {"sharedlongprefix_10.zip", "SHARE~U$.ZIP"},
      {"sharedlongprefix_11.zip", "SHARE~V6.ZIP"},
      {"sharedlongprefix_12.zip", "SHARE~VE.ZIP"},
      {"sharedlongprefix_13.zip", "SHARE~VM.ZIP"},
      {"sharedlongprefix_14.zip", "SHARE~VU.ZIP"},
      {"sharedlongprefix_15.zip", "SHARE~V!.ZIP"},
      {"sharedlongprefix_16.zip", "SHARE~W3.ZIP"},
      {"sharedlongprefix_17.zip", "SHARE~WB.ZIP"},
      {"sharedlongprefix_18.zip", "SHARE~TK.ZIP"},
      {"sharedlongprefix_19.zip", "SHARE~TS.ZIP"},
      {"sharedlongprefix_20.zip", "SHARE~VA.ZIP"},
      {"caf\xC3\xA9.zip", "CAF\x90.ZIP"},
      {"na\xC3\xAFve-long-name.zip", "NAIVE~V_.ZIP"},
      {"\xC3\x84"
       "BC.ZIP",
       "\x8E"
       "BC.ZIP"},
  };
  return names;
}

}  // namespace platform::testing
