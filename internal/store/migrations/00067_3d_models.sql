-- 3D model assets, up to 25 MiB; pictures stay limited to 2 MiB.

-- kel:up
ALTER TABLE assets DROP CONSTRAINT assets_mime_check, DROP CONSTRAINT assets_bytes_check;
ALTER TABLE assets
    ADD CONSTRAINT assets_mime_check CHECK (mime IN ('image/png', 'image/jpeg', 'image/svg+xml',
        'model/gltf-binary', 'model/obj', 'model/stl', 'model/vnd.collada+xml',
        'application/x-3ds', 'application/x-fbx')),
    ADD CONSTRAINT assets_bytes_check CHECK (octet_length(bytes) <=
        CASE WHEN mime LIKE 'image/%' THEN 2097152 ELSE 26214400 END);

-- kel:down
DELETE FROM assets WHERE mime NOT LIKE 'image/%';
ALTER TABLE assets DROP CONSTRAINT assets_mime_check, DROP CONSTRAINT assets_bytes_check;
ALTER TABLE assets
    ADD CONSTRAINT assets_mime_check CHECK (mime IN ('image/png', 'image/jpeg', 'image/svg+xml')),
    ADD CONSTRAINT assets_bytes_check CHECK (octet_length(bytes) <= 2097152);
