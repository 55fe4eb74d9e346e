"""The same 3D preparation with RDKit's own Python API: SMILES from stdin, one per line.

Prints {"seconds": ..., "atoms": ...} for seed, pre-optimisation and repeat count given on the command line.
"""
import json
import sys
import time

from rdkit import Chem
from rdkit.Chem import AllChem

seed, repeats = int(sys.argv[1]), int(sys.argv[2])
smiles = [line.strip() for line in sys.stdin if line.strip()]
atoms = 0
start = time.perf_counter()
for _ in range(repeats):
    for s in smiles:
        mol = Chem.AddHs(Chem.MolFromSmiles(s), addCoords=True)
        params = AllChem.ETKDGv3()
        params.randomSeed = seed
        params.useRandomCoords = True
        if AllChem.EmbedMolecule(mol, params) != 0:
            raise SystemExit("embedding failed: " + s)
        if AllChem.MMFFHasAllMoleculeParams(mol):
            AllChem.MMFFOptimizeMolecule(mol, mmffVariant="MMFF94", maxIters=500)
        else:
            AllChem.UFFOptimizeMolecule(mol, maxIters=500)
        atoms += mol.GetNumAtoms()
print(json.dumps({"seconds": time.perf_counter() - start, "atoms": atoms}))
