"""A one-layer BERT of random weights, its training arguments and random token ids:
nothing downloaded, no tokenizer."""

import torch
import transformers

torch.set_num_threads(1)
SAMPLES, BATCH, EPOCHS = 32, 8, 2


class Tokens(torch.utils.data.Dataset):
    """Random token ids and labels."""

    def __init__(self):
        generator = torch.Generator().manual_seed(0)
        self.ids = torch.randint(1, 32, (SAMPLES, 8), generator=generator)
        self.labels = torch.randint(0, 2, (SAMPLES,), generator=generator)

    def __len__(self):
        return SAMPLES

    def __getitem__(self, index):
        return {"input_ids": self.ids[index], "labels": self.labels[index]}


def tiny_bert():
    config = transformers.BertConfig(
        vocab_size=32, hidden_size=16, num_hidden_layers=1, num_attention_heads=2, intermediate_size=32,
        max_position_embeddings=16, num_labels=2,
    )
    return transformers.BertForSequenceClassification(config)


def arguments(tmp_path):
    return transformers.TrainingArguments(
        output_dir=str(tmp_path / "out"), per_device_train_batch_size=BATCH, num_train_epochs=EPOCHS,
        logging_steps=1, learning_rate=0.01, save_strategy="no", report_to="none", use_cpu=True,
        disable_tqdm=True,
    )
