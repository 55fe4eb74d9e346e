"""Descriptor values of RDKit's own Python API for one MolBlock, as JSON (test fixture maker).

Usage: python make_reference_descriptors.py structure.mol > expected.json
(run with the benchmark environment: bench/structures/setup_venv prints its python)
"""
import json
import math
import sys

from rdkit import Chem
from rdkit.Chem import Descriptors

mol = Chem.MolFromMolBlock(open(sys.argv[1]).read(), sanitize=False, removeHs=False)
form3d = Chem.Mol(mol)
try:
    Chem.SanitizeMol(form3d)
except Exception:
    pass
try:
    form2d = Chem.RemoveHs(Chem.Mol(form3d))
except Exception:
    form2d = Chem.Mol(form3d)
out = {}
for name, fn in Descriptors.descList:
    try:
        value = float(fn(form2d))
    except Exception:
        continue
    if math.isfinite(value):
        out[name] = value
json.dump(out, sys.stdout, indent=1, sort_keys=True)
