"""A client's private key for JWT client assertions (RFC 7523): read with cryptography, held as a joserfc key."""

from typing import Any

from tallwick.oauth._library import joserfc_jwk

_EC_ALGORITHMS = {"secp256r1": "ES256", "secp384r1": "ES384", "secp521r1": "ES512"}


def _key_type_and_algorithm(private_key: Any) -> tuple[str, str]:
    from cryptography.hazmat.primitives.asymmetric import ec, ed448, ed25519, rsa

    if isinstance(private_key, rsa.RSAPrivateKey):
        return "RSA", "RS256"
    if isinstance(private_key, ec.EllipticCurvePrivateKey):
        return "EC", _EC_ALGORITHMS.get(private_key.curve.name, "ES256")
    if isinstance(private_key, (ed25519.Ed25519PrivateKey, ed448.Ed448PrivateKey)):
        return "OKP", "EdDSA"
    raise ValueError("private_key must be an RSA, EC or Ed25519 private key")


def signing_key(private_key: str | bytes | dict[str, Any]) -> tuple[Any, str]:
    """The key (PEM text or a JWK) as joserfc holds it, and the algorithm its type signs with by default."""
    jwk = joserfc_jwk()
    if isinstance(private_key, dict):
        key = jwk.import_key(private_key)
        default = {"RSA": "RS256", "EC": "ES256", "OKP": "EdDSA"}.get(key.key_type, "RS256")
        return key, default
    from cryptography.hazmat.primitives.serialization import load_pem_private_key

    pem = private_key.encode("ascii") if isinstance(private_key, str) else private_key
    try:
        loaded = load_pem_private_key(pem, password=None)
    except (ValueError, TypeError):
        raise ValueError("private_key is not a PEM private key without a password") from None
    key_type, algorithm = _key_type_and_algorithm(loaded)
    return jwk.import_key(pem, key_type), algorithm
