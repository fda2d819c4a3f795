"""The Python face of the library file: module brenvolquist_nucore."""
import importlib
import os
import sys
import textwrap
import unittest

import brenvolquist_nucore


class ModuleTest(unittest.TestCase):
    def test_abi_info(self):
        info = brenvolquist_nucore.abi_info_py()
        self.assertIsInstance(info, str)
        self.assertEqual(len(info), 30)
        self.assertTrue(info.startswith("brenvolquist_nucore c-api+"))
        self.assertEqual(info, "brenvolquist_nucore c-api+abi3")

    def test_arguments_raise_type_error(self):
        with self.assertRaises(TypeError):
            brenvolquist_nucore.abi_info_py(1)
        with self.assertRaises(TypeError):
            brenvolquist_nucore.abi_info_py(x=1)

    def test_public_names(self):
        self.assertEqual(brenvolquist_nucore.__all__, ["abi_info_py"])
        public = [n for n in dir(brenvolquist_nucore) if not n.startswith("_")]
        self.assertEqual(public, ["abi_info_py"])
        self.assertEqual(brenvolquist_nucore.__doc__, "")
        self.assertEqual(brenvolquist_nucore.abi_info_py.__text_signature__, "()")
        self.assertIn(brenvolquist_nucore.abi_info_py.__doc__, (None, ""))

    def test_file_is_the_library(self):
        path = brenvolquist_nucore.__file__
        self.assertTrue(path.endswith("brenvolquist_nucore.abi3.so"), path)
        expected = os.environ.get("NUCORE_LIBRARY")
        if expected:
            self.assertEqual(os.path.realpath(path), os.path.realpath(expected))

    def test_reimport_gives_same_module(self):
        first = sys.modules["brenvolquist_nucore"]
        del sys.modules["brenvolquist_nucore"]
        again = importlib.import_module("brenvolquist_nucore")
        self.assertIs(again, first)

    def test_subinterpreter_import_fails(self):
        # A legacy-config sub-interpreter reaches our own check (an isolated
        # one would be refused by the interpreter before our code runs).
        code = textwrap.dedent("""
            import sys
            try:
                import brenvolquist_nucore
            except ImportError as e:
                result = "ImportError:" + str(e)
            else:
                result = "imported"
            with open(OUT, "w") as f:
                f.write(result)
        """)
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "result.txt")
            source = "OUT = %r\n" % out + code
            if sys.version_info >= (3, 13):
                import _interpreters as interpreters
                interp = interpreters.create("legacy")
                try:
                    interpreters.run_string(interp, source)
                finally:
                    interpreters.destroy(interp)
            elif sys.version_info >= (3, 12):
                import _xxsubinterpreters as interpreters
                interp = interpreters.create(isolated=False)
                try:
                    interpreters.run_string(interp, source)
                finally:
                    interpreters.destroy(interp)
            else:
                self.skipTest("no legacy sub-interpreter API before 3.12")
            with open(out) as f:
                result = f.read()
        self.assertTrue(result.startswith("ImportError:"), result)
        self.assertIn("sub", result)
        # The main interpreter is unaffected.
        self.assertEqual(len(brenvolquist_nucore.abi_info_py()), 30)


if __name__ == "__main__":
    unittest.main()
